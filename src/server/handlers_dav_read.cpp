// OPTIONS, GET/HEAD and PROPFIND under /dav/: what reading a share through
// WebDAV takes. Files go out by the same path as /files/ downloads.

#include <algorithm>
#include <optional>

#include "dav/live_props.h"
#include "dav/xml_request.h"
#include "dav/xml_writer.h"
#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "http/file_serving.h"
#include "server/dav_service.h"

namespace pelmor::server {
namespace {

// As on /files/: a file shown by a browser runs as a sandboxed document.
constexpr const char* kFilePolicy =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";

// Joins DavService::Methods() with ", ", e.g. {"GET", "PUT"} gives "GET, PUT".
std::string AllowHeader() {
  std::string out;
  for (auto m : DavService::Methods()) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

}  // namespace

// DAV class 2 advertises locking support; the reply has no body.
void DavService::options(http::Request&, http::ResponseWriter& w) {
  auto& h = w.Header();
  h.Set("DAV", "1, 2");
  h.Set("Allow", AllowHeader());
  h.Set("MS-Author-Via", "DAV");
  h.Set("Content-Length", "0");
  w.WriteHeader(200);
}

// Finder metadata names are hidden as not found. The empty name is the share root, a folder, so it
// gets the same 405 with Allow that any non-regular file gets.
void DavService::get(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  if (IsFinderMetadata(name)) {
    http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    return;
  }
  if (name.empty()) {
    w.Header().Set("Allow", AllowHeader());
    http::WriteError(w, 405, "IS_A_FOLDER", "A folder has no contents to download; use PROPFIND");
    return;
  }
  auto file = files_.OpenForDownload(name);
  if (!file) {
    if (file.error().Is(fileops::ErrNotRegularFile)) {
      w.Header().Set("Allow", AllowHeader());
      http::WriteError(w, 405, "IS_A_FOLDER", "A folder has no contents to download; use PROPFIND");
      return;
    }
    WriteDavFileError(w, file.error());
    return;
  }
  // Set on the header before ServeOpenFile writes the answer, so the sandbox policy goes out with
  // the file.
  w.Header().Set("Content-Security-Policy", kFilePolicy);
  http::ServeOpenFile(r.headers, w, file->fd.get(), file->st, http::FileContentType(file->name, file->fd.get()));
}

void DavService::propfind(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  // Depth infinity (also the default) would walk the whole share for one request.
  const std::string depth(r.headers.GetOr("Depth", "infinity"));
  // Any other depth, including the infinity default, is refused with the propfind-finite-depth
  // precondition.
  if (depth != "0" && depth != "1") {
    WriteXml(w, 403, dav::ErrorBody("propfind-finite-depth"));
    return;
  }
  auto body = ReadXmlBody(r);
  if (!body) {
    // Only TooLarge keeps its kind; any other body error is rebuilt as a plain Error from its
    // message before WriteDavFileError answers it.
    WriteDavFileError(w, body.error().kind() == ErrorKind::TooLarge ? body.error() : Error(body.error().message()));
    return;
  }
  auto request = dav::ParsePropfind(*body);
  if (!request) {
    http::WriteError(w, 400, "INVALID_XML", request.error().message());
    return;
  }
  auto st = existingEntry(w, name);
  if (!st) return;
  using Kind = dav::PropfindRequest::Kind;
  const auto now = dav::LockTable::Clock::now();
  // The outer optional means not yet read, and the inner one a failed read, so a failed SpaceOf is
  // not retried for other entries in the same request.
  std::optional<std::optional<dav::DiskSpace>> space;  // read once per request, when asked
  auto spaceOf = [&]() -> std::optional<dav::DiskSpace> {
    if (!space) {
      auto s = files_.SpaceOf();
      space = s ? std::optional<dav::DiskSpace>(dav::DiskSpace{s->available, s->used}) : std::nullopt;
    }
    return *space;
  };
  // Stored properties are read only when the answer can hold them.
  const bool wantsDead = request->kind != Kind::Prop ||
                         std::any_of(request->props.begin(), request->props.end(),
                                     [](const dav::QName& q) { return !dav::IsLiveProp(q); });

  // Builds one response element for an entry from the locks covering it, its live properties and,
  // when wanted, the stored attributes whose keys DeadPropName recognises.
  auto describe = [&](const std::string& entry, const struct stat& est) {
    const bool dir = S_ISDIR(est.st_mode);
    dav::ResponseBuilder out(HrefOf(entry, dir));
    std::vector<dav::Lock> held = locks_.Covering(entry);
    dav::LiveContext ctx{entry, est, held, now, spaceOf};
    std::vector<std::pair<dav::QName, std::string>> dead;
    if (wantsDead) {
      if (auto props = files_.ReadProps(entry)) {
        for (auto& [key, value] : *props)
          if (auto q = dav::DeadPropName(key)) dead.emplace_back(std::move(*q), std::move(value));
      }
    }
    // For prop, each requested name answers 200 from a live property, else from a stored one, else
    // 404 with an empty element.
    if (request->kind == Kind::Prop) {
      for (const auto& q : request->props) {
        if (auto live = dav::LivePropElement(q, ctx)) {
          out.Add(200, std::move(*live));
          continue;
        }
        auto it = std::find_if(dead.begin(), dead.end(), [&](const auto& d) { return d.first == q; });
        if (it != dead.end()) out.Add(200, it->second);
        else out.Add(404, dav::EmptyElement(q));
      }
    } else {
      // allprop and propname list every live name for this kind of entry, then every stored one;
      // propname sends empty elements only.
      const bool names = request->kind == Kind::PropName;
      for (const auto& q : dav::LivePropNames(dir)) {
        auto live = dav::LivePropElement(q, ctx);
        if (live) out.Add(200, names ? dav::EmptyElement(q) : std::move(*live));
      }
      for (const auto& [q, xml] : dead) out.Add(200, names ? dav::EmptyElement(q) : xml);
      // allprop's include names what it would leave out.
      for (const auto& q : request->props) {
        // Include names only add to allprop. Names already in the live list are skipped so none
        // appears twice, and names with no live element are dropped.
        if (names) break;
        bool listed = false;
        for (const auto& l : dav::LivePropNames(dir)) listed = listed || l == q;
        if (listed) continue;
        if (auto live = dav::LivePropElement(q, ctx)) out.Add(200, std::move(*live));
      }
    }
    return out.Finish();
  };

  std::vector<std::string> responses;
  responses.push_back(describe(name, *st));
  // Depth 1 adds one response per direct child of a folder; children that are neither folders nor
  // regular files are left out.
  if (depth == "1" && S_ISDIR(st->st_mode)) {
    auto listed = files_.VisitFilesAt(name, [&](std::string_view child, const struct stat& cst) {
      if (!S_ISDIR(cst.st_mode) && !S_ISREG(cst.st_mode)) return;
      // Children of the root get no leading slash: the child name alone, not "/" plus the child.
      responses.push_back(describe(name.empty() ? std::string(child) : name + "/" + std::string(child), cst));
    });
    // A listing failure discards every response built so far and answers an error instead of the
    // multistatus.
    if (!listed) {
      WriteDavFileError(w, listed.error());
      return;
    }
  }
  WriteXml(w, 207, dav::Multistatus(responses));
}

}  // namespace pelmor::server
