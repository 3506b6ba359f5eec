// DavService: the dispatch by method, the guards by effect and the checks
// of the If header and locks that every modifying method makes.

#include "server/dav_service.h"

#include <algorithm>

#include "capabilities/manager.h"
#include "dav/destination.h"
#include "dav/if_header.h"
#include "dav/xml_request.h"
#include "dav/xml_writer.h"
#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "http/file_serving.h"

namespace pelmor::server {

// Only the last path segment counts. "a/._x" and "b/.DS_Store" are metadata, while a bare "._" is
// an ordinary name.
bool IsFinderMetadata(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return leaf == ".DS_Store" || (leaf.starts_with("._") && leaf.size() > 2);
}

// Cuts at the last slash: "a/b/c" gives "a/b" and "c" gives "".
std::string ParentName(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

// An empty name stands for the root and gets no second slash. A collection "docs" becomes kRoot
// plus "docs/" before escaping.
std::string HrefOf(std::string_view name, bool collection) {
  std::string path = std::string(dav::kRoot) + std::string(name);
  if (collection && !name.empty()) path.push_back('/');
  return dav::EncodeHref(path);
}

// The declared Content-Length is checked first, so a body declared too large is refused without
// reading any of it. The running total is checked again per chunk, because the bytes sent need not
// match the declared length.
Result<std::string> ReadXmlBody(http::Request& r) {
  if (r.contentLength > static_cast<int64_t>(dav::kMaxXmlBody))
    return Fail(Error("request body too large", ErrorKind::TooLarge));
  std::string body;
  char buf[16384];
  for (;;) {
    // A read of zero bytes marks the end of the body, and a failed read ends with its own error.
    auto n = r.body->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return body;
    // The check comes before the append, so body never grows past kMaxXmlBody.
    if (body.size() + *n > dav::kMaxXmlBody) return Fail(Error("request body too large", ErrorKind::TooLarge));
    body.append(buf, *n);
  }
}

void WriteXml(http::ResponseWriter& w, int status, std::string_view body) {
  http::WriteBody(w, status, "application/xml; charset=utf-8", body);
}

void WriteDavFileError(http::ResponseWriter& w, const Error& e) {
  // Symlink refusals and loops are tested before the switch on kind, so they always answer 403
  // whatever their kind would map to.
  if (e.Is(fileops::ErrSymlinkNotAllowed) || e.kind() == ErrorKind::Loop) {
    http::WriteError(w, 403, "INVALID_FILENAME", "Invalid filename: symlink not allowed");
    return;
  }
  switch (e.kind()) {
    case ErrorKind::InvalidName: http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + e.message()); return;
    case ErrorKind::NotFound: http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found"); return;
    case ErrorKind::NotDir: http::WriteError(w, 409, "NOT_A_FOLDER", "A path component is not a folder"); return;
    // An existing entry answers 405, the status WebDAV gives MKCOL on a resource that already
    // exists.
    case ErrorKind::Exists: http::WriteError(w, 405, "FILE_EXISTS", "File already exists"); return;
    case ErrorKind::IntoItself: http::WriteError(w, 403, "INTO_ITSELF", "A folder cannot go into itself"); return;
    case ErrorKind::Permission: http::WriteError(w, 403, "PERMISSION_DENIED", "Permission denied: " + e.message()); return;
    case ErrorKind::NoSpace: http::WriteError(w, 507, "NO_SPACE", "Insufficient storage: " + e.message()); return;
    case ErrorKind::TooLarge: http::WriteError(w, 413, "FILE_TOO_LARGE", "File too large"); return;
    // Any other kind, including one added later, becomes 500 with the cause's own message.
    default: http::WriteError(w, 500, "DAV_ERROR", e.message());
  }
}

const std::vector<std::string_view>& DavService::Methods() {
  // The list is a function-local static built on the first call, and it matches the branches of
  // Serve one for one.
  static const std::vector<std::string_view> kMethods = {"OPTIONS", "GET", "HEAD", "PUT", "DELETE", "MKCOL",
                                                         "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};
  return kMethods;
}

void DavService::Serve(http::Request& r, http::ResponseWriter& w) {
  // The share-relative name is derived once from the path, and every handler except options
  // receives it. A method outside the list answers 405.
  const std::string name = dav::NameBelowRoot(r.path);
  const std::string& m = r.method;
  if (m == "OPTIONS") options(r, w);
  else if (m == "GET" || m == "HEAD") get(r, w, name);
  else if (m == "PROPFIND") propfind(r, w, name);
  else if (m == "PROPPATCH") proppatch(r, w, name);
  else if (m == "PUT") put(r, w, name);
  else if (m == "MKCOL") mkcol(r, w, name);
  else if (m == "DELETE") remove(r, w, name);
  else if (m == "COPY") copyOrMove(r, w, name, false);
  else if (m == "MOVE") copyOrMove(r, w, name, true);
  else if (m == "LOCK") lock(r, w, name);
  else if (m == "UNLOCK") unlock(r, w, name);
  else http::WriteError(w, 405, "METHOD_NOT_ALLOWED", "Method not allowed");
}

// Read from the current config on each call rather than kept in the service.
int64_t DavService::maxFileSize() const { return config_->Get()->Transfer.MaxFileSize; }

std::optional<struct stat> DavService::existingEntry(http::ResponseWriter& w, const std::string& name) const {
  // Finder metadata names answer 404 before the file manager is asked, so such a name is never
  // stat'ed even if a file by that name exists on disk.
  if (IsFinderMetadata(name)) {
    http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    return std::nullopt;
  }
  auto st = files_.StatEntry(name);
  if (!st) {
    WriteDavFileError(w, st.error());
    return std::nullopt;
  }
  return *st;
}

bool DavService::mayCreate(const http::Request& r, http::ResponseWriter& w) const {
  // Whether creating is allowed is decided by the capabilities manager from the client address and
  // the current config.
  if (capabilities::Manager::canUpload(r.clientIP, *config_->Get())) return true;
  http::WriteError(w, 403, "REMOTE_UPLOAD_DISABLED",
                   "Remote upload is not allowed: creating needs the remote upload switch");
  return false;
}

bool DavService::mayRemove(const http::Request& r, http::ResponseWriter& w) const {
  // Both tests must pass, and the config switch is checked first. A remote request made while
  // deleting is off therefore gets DELETE_DISABLED, not LOCALHOST_ONLY.
  if (!config_->Get()->Features.EnableDelete) {
    http::WriteError(w, 403, "DELETE_DISABLED", "Deleting is turned off: removing or replacing needs enable_delete");
    return false;
  }
  if (!fromServingMachine_(r)) {
    http::WriteError(w, 403, "LOCALHOST_ONLY",
                     "Access denied: removing or replacing is allowed only on the serving machine");
    return false;
  }
  return true;
}

std::string DavService::etagOf(const std::string& name) const {
  auto st = files_.StatEntry(name);
  // A failed stat, for any reason, gives "" just as a missing entry does.
  return st ? http::FileETag(*st) : std::string();
}

// The If header is checked before the locks. An unparsable header answers 400 and one that does
// not hold answers 412. Without an If header no tokens are submitted, so any lock found on the
// touched entries ends in 423.
bool DavService::checkConditions(const http::Request& r, http::ResponseWriter& w, const std::string& name,
                                 const std::vector<std::string>& deep, const std::vector<std::string>& members) {
  std::vector<std::string> submitted;
  if (auto header = r.headers.Get("If")) {
    auto lists = dav::ParseIf(*header);
    if (!lists) {
      http::WriteError(w, 400, "INVALID_IF", lists.error().message());
      return false;
    }
    const std::string host(r.headers.GetOr("Host"));
    // The callback gives the state of each resource a list names. An empty tag means the request's
    // own entry; otherwise the tagged URL is resolved against the Host header.
    bool holds = dav::EvaluateIf(*lists, [&](std::string_view resource) {
      std::string target = name;
      if (!resource.empty()) {
        auto named = dav::ParseDestination(resource, host);
        // A tagged URL that does not resolve to a share name gets an empty state, with no entity
        // tag and no tokens.
        if (!named) return dav::IfState{};
        target = *named;
      }
      dav::IfState state{etagOf(target), {}};
      // The tokens of the locks that Covering reports for the target form the token part of its
      // state.
      for (const auto& l : locks_.Covering(target)) state.tokens.push_back(l.token);
      return state;
    });
    if (!holds) {
      http::WriteError(w, 412, "PRECONDITION_FAILED", "The If header does not hold");
      return false;
    }
    // Tokens are gathered only when a header was present and held, so a failed header never
    // reaches the lock test.
    submitted = dav::SubmittedTokens(*lists);
  }
  auto unsubmitted = [&](const std::vector<dav::Lock>& held) {
    return std::any_of(held.begin(), held.end(), [&](const dav::Lock& l) {
      return std::find(submitted.begin(), submitted.end(), l.token) == submitted.end();
    });
  };
  bool locked = false;
  // Deep entries use Touching, so locks below them block as well; member collections use Covering.
  // Once locked is true, the || skips the remaining lookups.
  for (const auto& d : deep) locked = locked || unsubmitted(locks_.Touching(d));
  for (const auto& m : members) locked = locked || unsubmitted(locks_.Covering(m));
  if (locked) {
    // This refusal is written as an XML error body with WriteXml, unlike the other refusals here.
    WriteXml(w, 423, dav::ErrorBody("lock-token-submitted"));
    return false;
  }
  return true;
}

}  // namespace pelmor::server
