// PUT, MKCOL, DELETE, COPY and MOVE under /dav/. Creating needs the upload
// permission; removing or replacing needs the delete permission. A PUT
// streams into a pending file that gets its name only when complete.

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "dav/destination.h"
#include "dav/if_header.h"
#include "fileops/file_manager.h"
#include "fileops/path_lex.h"
#include "server/dav_service.h"

namespace pelmor::server {
namespace {

// Size of the buffer that Drain and the chunked branch of ReceiveBody each allocate per call: 256
// KiB.
constexpr size_t kChunk = 256 * 1024;

// Reads and discards body bytes until Read fails or returns 0. A read error ends the loop
// silently, so the caller still writes its own answer.
void Drain(http::BodyReader& body) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = body.Read(buf);
    if (!n || *n == 0) return;
  }
}

// Whether the collection that would hold name exists: 409 otherwise.
bool ParentExists(const fileops::FileManager& files, const std::string& name, http::ResponseWriter& w) {
  // Only a directory counts as the parent. A regular file at the parent name, or any StatEntry
  // error (not only not-found), gives the same 409.
  const std::string parent = ParentName(name);
  auto st = files.StatEntry(parent);
  if (st && S_ISDIR(st->st_mode)) return true;
  http::WriteError(w, 409, "NO_PARENT", "The folder that would hold it does not exist");
  return false;
}

// Whether a lock whose token the request submits made the entry, empty.
bool MadeByOwnLock(const http::Request& r, const dav::LockTable& locks, const std::string& name) {
  auto header = r.headers.Get("If");
  // With no If header, or a header that does not parse, the result is false. An error stops at the
  // next line, and an empty token list matches no lock below.
  auto lists = header ? dav::ParseIf(*header) : Result<std::vector<dav::IfList>>{};
  if (!lists) return false;
  const auto submitted = dav::SubmittedTokens(*lists);
  // Only a lock rooted exactly at name that marked the entry as made empty counts. A lock that
  // covers name from an ancestor folder does not count, even when its token was submitted.
  for (const auto& l : locks.Covering(name))
    if (l.madeEmpty && l.root == name && std::find(submitted.begin(), submitted.end(), l.token) != submitted.end())
      return true;
  return false;
}

// The whole body into the pending file: a body of known length moves
// there without passing through this process where the connection can
// splice it.
Status ReceiveBody(http::Request& r, fileops::PendingFile& pending) {
  // A known length (0 included) goes through pending.Receive, whose callback reads straight into
  // the pending file's descriptor at the given offset. A negative length (no Content-Length) is
  // copied through buf one chunk at a time.
  if (r.contentLength >= 0)
    return pending.Receive(r.contentLength, [&r](int fd, int64_t offset, size_t n) {
      return r.body->ReadInto(fd, offset, n);
    });
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = r.body->Read(buf);
    // A read error aborts the upload. A zero-byte read marks the end of the body and succeeds.
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto st = pending.Write(std::string_view(buf.data(), *n)); !st) return st;
  }
}

}  // namespace

void DavService::put(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  // The share root (empty name) and any request path ending in '/' name a folder. Both are refused
  // before anything is examined.
  if (name.empty() || r.path.ends_with('/')) {
    http::WriteError(w, 405, "IS_A_FOLDER", "A folder cannot be written");
    return;
  }
  if (IsFinderMetadata(name)) {
    // Finder writes these next to every file it copies; keeping none of
    // them lets its copy finish.
    Drain(*r.body);
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(201);
    return;
  }
  // Only not-found means a new name. Any other stat error is reported and nothing is written.
  auto existing = files_.StatEntry(name);
  if (!existing && !existing.error().IsNotFound()) {
    WriteDavFileError(w, existing.error());
    return;
  }
  // replace decides which permission is needed and whether the answer is 204 or 201.
  bool replace = existing.has_value();
  // Clients lock a new name before they write it (which leaves an empty
  // file there); their first write still creates the file.
  if (replace && existing->st_size == 0 && S_ISREG(existing->st_mode) && MadeByOwnLock(r, locks_, name))
    replace = false;
  // A directory can only be hit here when replacing. The lock exception above applies only to an
  // empty regular file.
  if (replace && S_ISDIR(existing->st_mode)) {
    http::WriteError(w, 405, "IS_A_FOLDER", "A folder cannot be written");
    return;
  }
  // Replacing needs the delete permission and creating needs the upload one. Each helper writes
  // its own refusal, so the handler just returns.
  if (replace ? !mayRemove(r, w) : !mayCreate(r, w)) return;
  // Only a new name needs its parent checked, since an existing entry already sits in a folder.
  if (!replace && !ParentExists(files_, name, w)) return;
  if (!checkConditions(r, w, name, {name}, {ParentName(name)})) return;
  // A declared length over the limit is refused before any file is created. A body without
  // Content-Length (negative length) always passes this test, which is why the limit is also
  // handed to CreatePendingFile.
  const int64_t limit = maxFileSize();
  if (r.contentLength > limit) {
    http::WriteError(w, 413, "FILE_TOO_LARGE", "File too large");
    return;
  }
  auto pending = files_.CreatePendingFile(ParentName(name), fileops::BaseName(name), limit, "overwrite");
  if (!pending) {
    WriteDavFileError(w, pending.error());
    return;
  }
  // Any receive error returns before Commit is called, so name is never bound to a partial body.
  if (auto st = ReceiveBody(r, **pending); !st) {
    WriteDavFileError(w, st.error());
    return;
  }
  auto stored = (*pending)->Commit("overwrite");
  if (!stored) {
    WriteDavFileError(w, stored.error());
    return;
  }
  // The ETag is computed from the stored file after Commit. An empty tag is left out.
  if (auto etag = etagOf(name); !etag.empty()) w.Header().Set("ETag", etag);
  w.Header().Set("Content-Length", "0");
  // 204 means an existing entry was replaced. 201 means a new one was created, including the first
  // write over an empty file made by the client's own lock.
  w.WriteHeader(replace ? 204 : 201);
}

void DavService::mkcol(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  // A positive Content-Length, or no length together with Transfer-Encoding, counts as a body.
  // Content-Length 0 passes.
  if (r.contentLength > 0 || (r.contentLength < 0 && r.headers.Has("Transfer-Encoding"))) {
    Drain(*r.body);
    http::WriteError(w, 415, "UNSUPPORTED_BODY", "MKCOL takes no body");
    return;
  }
  // The share root always exists, and any entry at name, file or folder, makes it taken. A
  // StatEntry failure of any kind lets creation go on to MakeDir.
  if (name.empty() || files_.StatEntry(name)) {
    w.Header().Set("Allow", "OPTIONS, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK");
    http::WriteError(w, 405, "FILE_EXISTS", "The name is taken");
    return;
  }
  if (!mayCreate(r, w)) return;
  if (!ParentExists(files_, name, w)) return;
  if (!checkConditions(r, w, name, {name}, {ParentName(name)})) return;
  if (auto made = files_.MakeDir(name); !made) {
    WriteDavFileError(w, made.error());
    return;
  }
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(201);
}

void DavService::remove(http::Request& r, http::ResponseWriter& w, const std::string& name) {
  if (name.empty()) {
    http::WriteError(w, 403, "SHARE_ROOT", "The shared folder itself cannot be deleted");
    return;
  }
  // existingEntry writes its own error when the entry is missing, so only a found entry reaches
  // the permission check.
  auto st = existingEntry(w, name);
  if (!st) return;
  if (!mayRemove(r, w)) return;
  if (!checkConditions(r, w, name, {name}, {ParentName(name)})) return;
  if (auto gone = files_.RemoveAll(name); !gone) {
    WriteDavFileError(w, gone.error());
    return;
  }
  // Locks on name are dropped only after the removal succeeds. A failed removal keeps them.
  locks_.Forget(name);
  w.WriteHeader(204);
}

void DavService::copyOrMove(http::Request& r, http::ResponseWriter& w, const std::string& name, bool move) {
  auto header = r.headers.Get("Destination");
  if (!header) {
    http::WriteError(w, 400, "NO_DESTINATION", "Destination header required");
    return;
  }
  // Destination is checked against Host. An invalid name gives 400, a permission refusal 403, and
  // any other failure 502.
  auto dest = dav::ParseDestination(*header, r.headers.GetOr("Host"));
  if (!dest) {
    const ErrorKind k = dest.error().kind();
    http::WriteError(w, k == ErrorKind::InvalidName ? 400 : k == ErrorKind::Permission ? 403 : 502,
                     "BAD_DESTINATION", dest.error().message());
    return;
  }
  const std::string depth(r.headers.GetOr("Depth", "infinity"));
  // Depth defaults to infinity. MOVE accepts only infinity, and COPY also accepts 0. For example,
  // COPY with Depth 1 fails the second test and gets 400.
  if (depth != "infinity" && (move || depth != "0")) {
    http::WriteError(w, 400, "BAD_DEPTH", move ? "MOVE takes Depth infinity" : "COPY takes Depth 0 or infinity");
    return;
  }
  // Only the exact strings T and F are accepted, and a missing header means T.
  const std::string overwrite(r.headers.GetOr("Overwrite", "T"));
  if (overwrite != "T" && overwrite != "F") {
    http::WriteError(w, 400, "BAD_OVERWRITE", "Overwrite must be T or F");
    return;
  }
  if (name.empty() || dest->empty()) {
    http::WriteError(w, 403, "SHARE_ROOT", "The shared folder itself cannot be copied, moved or replaced");
    return;
  }
  // A plain string comparison of the normalized names, done before either entry is looked up.
  if (*dest == name) {
    http::WriteError(w, 403, "SAME_NAME", "Source and destination are the same");
    return;
  }
  auto src = existingEntry(w, name);
  if (!src) return;
  auto existing = files_.StatEntry(*dest);
  if (!existing && !existing.error().IsNotFound()) {
    WriteDavFileError(w, existing.error());
    return;
  }
  const bool replace = existing.has_value();
  // Overwrite F with an existing destination is refused before any permission check.
  if (replace && overwrite == "F") {
    http::WriteError(w, 412, "DESTINATION_EXISTS", "The destination exists and Overwrite is F");
    return;
  }
  // A move removes its source; either replaces what it lands on.
  if (move || replace) {
    // For example, a COPY onto a new name needs only the upload permission, while a COPY onto an
    // existing entry, or any MOVE, needs delete.
    if (!mayRemove(r, w)) return;
  } else if (!mayCreate(r, w)) {
    return;
  }
  // The destination's parent must be a folder even when replacing.
  if (!ParentExists(files_, *dest, w)) return;
  // deep lists the destination, plus the source for a move. members lists the destination's
  // parent, plus the source's parent for a move, since a move changes both folders.
  std::vector<std::string> deep{*dest}, members{ParentName(*dest)};
  if (move) {
    deep.push_back(name);
    members.push_back(ParentName(name));
  }
  if (!checkConditions(r, w, name, deep, members)) return;
  if (replace) {
    // The old destination and its locks are removed first, so the Move or Copy below lands on a
    // free name.
    if (auto gone = files_.RemoveAll(*dest); !gone) {
      WriteDavFileError(w, gone.error());
      return;
    }
    locks_.Forget(*dest);
  }
  if (move) {
    if (auto moved = files_.Move(name, *dest, "error"); !moved) {
      WriteDavFileError(w, moved.error());
      return;
    }
    // Locks on the source are dropped only once the move has succeeded.
    locks_.Forget(name);
  } else if (auto copied = files_.Copy(name, *dest, depth == "infinity", maxFileSize()); !copied) {
    WriteDavFileError(w, copied.error());
    return;
  }
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(replace ? 204 : 201);
}

}  // namespace pelmor::server
