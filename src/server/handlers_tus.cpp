// Resumable uploads by the tus 1.0.0 protocol: POST /api/uploads creates an
// upload (its body may carry the first bytes), HEAD /api/uploads/:id tells
// the stored offset, PATCH appends at that offset, DELETE ends it. The
// bytes go to disk as they arrive and an offset is acknowledged only once
// they are synced, so a client may resume after a broken connection or a
// killed server at the offset HEAD reports. With the last byte the file is
// named under the conflict policy like a multipart upload, and the answer
// carries its path below the share, percent-encoded, in Upload-Final-Name.
// The OPTIONS answers come from the CORS middleware.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/manager.h"
#include "common/percent_encode.h"
#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/resumable_store.h"
#include "http/json_response.h"
#include "common/time_format.h"
#include "server/chunk_hash.h"
#include "server/server.h"
#include "server/upload_folder.h"
#include "server/tus_headers.h"

namespace pelmor::server {
namespace {

constexpr size_t kSlice = 512 * 1024;
// The most one move from the connection into the file is asked for; the
// connection moves less where it holds less.
constexpr size_t kMoveSlice = 4 * 1024 * 1024;
// A long PATCH without a checksum is acknowledged on disk in steps of this
// much, so a killed server loses little of it.
constexpr int64_t kCheckpointEvery = 64 * 1024 * 1024;

std::string PercentEncodePath(std::string_view path) {
  return PercentEncode(path, "/");
}

void SetOffsetHeaders(http::ResponseWriter& w, const fileops::UploadRecord& rec, int64_t offset) {
  w.Header().Set("Upload-Offset", std::to_string(offset));
  if (offset < rec.length) w.Header().Set("Upload-Expires", FormatHTTPDate(rec.Expires()));
}

// The answer for an upload that cannot be looked up or held.
void WriteLookupError(http::ResponseWriter& w, const Error& e) {
  if (e.Is(fileops::ErrUploadGone))
    http::WriteError(w, 410, "UPLOAD_GONE", "Upload has ended");
  else if (e.Is(fileops::ErrUploadBusy))
    http::WriteError(w, 423, "UPLOAD_BUSY", "Upload is receiving another request");
  else if (e.IsNotFound())
    http::WriteError(w, 404, "UPLOAD_NOT_FOUND", "Upload not found");
  else
    http::WriteError(w, 500, "UPLOAD_ERROR", "Upload failed: " + e.message());
}

void WriteSaveError(http::ResponseWriter& w, const Error& e) {
  if (e.Is(fileops::ErrFileExists))
    http::WriteError(w, 409, "FILE_EXISTS", "File already exists");
  else if (e.Is(fileops::ErrSymlinkNotAllowed))
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename");
  else if (e.kind() == ErrorKind::NoSpace)
    http::WriteError(w, 507, "INSUFFICIENT_STORAGE", "Not enough free space");
  else
    http::WriteError(w, 500, "SAVE_FILE_ERROR", "Failed to save file: " + e.message());
}

// The name rules of a single file name, as the multipart upload applies them.
Status CheckLeafName(std::string_view name) {
  if (auto ok = fileops::validateFilename(name); !ok) return ok;
  if (name.find('/') != std::string_view::npos) return Fail("filename contains '/'");
  if (name.find('\0') != std::string_view::npos) return Fail("filename contains a zero byte");
  return {};
}

enum class Outcome { Stored, Mismatch, TooLarge, Broken, Failed };

struct Receipt {
  Outcome outcome = Outcome::Stored;
  Error error;
};

// Appends the request body to the held upload slice by slice. Without a
// checksum every byte that reached the disk is kept, also when the body
// breaks off; with one, the piece counts only whole and verified, and is
// cut off again otherwise.
Receipt ReceiveBody(http::Request& r, fileops::ResumableUpload& up, const std::optional<tus::Checksum>& sum) {
  const int64_t room = up.Record().length - up.Received();
  if (r.contentLength > room) return {Outcome::TooLarge, Error("more bytes than the upload's length")};
  std::unique_ptr<ChunkHash> hash = sum ? ChunkHash::For(sum->algorithm) : nullptr;
  std::vector<char> buf(kSlice);
  int64_t unsynced = 0;
  auto keep = [&](Outcome outcome, Error e) -> Receipt {
    if (sum) (void)up.Rollback();
    else if (auto st = up.Checkpoint(); !st) return {Outcome::Failed, st.error()};
    return {outcome, std::move(e)};
  };
  // Without a checksum no byte needs to be seen here: a body of known
  // length moves from the connection into the file where it can.
  if (!hash && r.contentLength >= 0) {
    auto fill = [&r](int fd, int64_t offset, size_t n) { return r.body->ReadInto(fd, offset, n); };
    for (int64_t left = r.contentLength; left > 0;) {
      auto n = up.AppendFrom(static_cast<size_t>(std::min<int64_t>(left, kMoveSlice)), fill);
      if (!n) {
        // The connection broke or stalled: what reached the disk is whole
        // and kept. Anything else is a failed write.
        const ErrorKind k = n.error().kind();
        if (k == ErrorKind::Closed || k == ErrorKind::Timeout) return keep(Outcome::Broken, n.error());
        (void)up.Rollback();
        return {k == ErrorKind::TooLarge ? Outcome::TooLarge : Outcome::Failed, n.error()};
      }
      if (*n == 0) return keep(Outcome::Broken, Error("unexpected EOF", ErrorKind::Closed));
      left -= static_cast<int64_t>(*n);
      if ((unsynced += static_cast<int64_t>(*n)) >= kCheckpointEvery) {
        if (auto st = up.Checkpoint(); !st) return {Outcome::Failed, st.error()};
        unsynced = 0;
      }
    }
  }
  while (true) {
    auto n = r.body->Read(buf);
    if (!n) return keep(Outcome::Broken, n.error());
    if (*n == 0) break;
    std::string_view data(buf.data(), *n);
    if (auto st = up.Append(data); !st) {
      // Nothing of this piece is kept past the length; a failed write is
      // cut back to what is known to be whole.
      (void)up.Rollback();
      return {st.error().kind() == ErrorKind::TooLarge ? Outcome::TooLarge : Outcome::Failed, st.error()};
    }
    if (hash) {
      hash->Update(data);
    } else if ((unsynced += static_cast<int64_t>(*n)) >= kCheckpointEvery) {
      if (auto st = up.Checkpoint(); !st) return {Outcome::Failed, st.error()};
      unsynced = 0;
    }
  }
  if (hash && hash->Digest() != sum->digest) {
    (void)up.Rollback();
    return {Outcome::Mismatch, Error("checksum mismatch")};
  }
  if (auto st = up.Checkpoint(); !st) {
    (void)up.Rollback();
    return {Outcome::Failed, st.error()};
  }
  return {};
}

}  // namespace

// The guards every upload request passes, before the password: the
// protocol version (412 with the versions we speak) and the header every
// answer carries.
void Server::tusVersionMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  w.Header().Set("Tus-Resumable", tus::kVersion);
  auto version = r.headers.Get("Tus-Resumable");
  if (!version || *version != tus::kVersion) {
    w.Header().Set("Tus-Version", tus::kVersion);
    http::WriteError(w, 412, "UNSUPPORTED_VERSION", "Tus-Resumable must be " + std::string(tus::kVersion));
    return;
  }
  next();
}

// After the password: the remote upload switch, as for the multipart upload.
void Server::uploadAllowedMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (!capabilities::Manager::canUpload(r.clientIP, *config_->Get())) {
    http::WriteError(w, 403, "REMOTE_UPLOAD_DISABLED", "Remote upload is not allowed");
    return;
  }
  next();
}

void Server::handleTusCreate(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  if (r.headers.Has("Upload-Concat")) {
    http::WriteError(w, 400, "CONCAT_UNSUPPORTED", "Upload-Concat is not supported");
    return;
  }
  auto lengthText = r.headers.Get("Upload-Length");
  if (!lengthText) {
    if (r.headers.Has("Upload-Defer-Length"))
      http::WriteError(w, 400, "DEFER_LENGTH_UNSUPPORTED", "Upload-Defer-Length is not supported");
    else
      http::WriteError(w, 400, "MISSING_UPLOAD_LENGTH", "Upload-Length is required");
    return;
  }
  auto length = tus::ParseSize(*lengthText);
  if (!length) {
    http::WriteError(w, 400, "INVALID_UPLOAD_LENGTH", "Invalid Upload-Length");
    return;
  }
  if (*length > cfg->Transfer.MaxFileSize) {
    http::WriteError(w, 413, "FILE_TOO_LARGE", "File too large");
    return;
  }
  auto meta = tus::ParseMetadata(r.headers.GetOr("Upload-Metadata"));
  if (!meta) {
    http::WriteError(w, 400, "INVALID_METADATA", meta.error().message());
    return;
  }
  auto filename = meta->find("filename");
  if (filename == meta->end()) {
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: Upload-Metadata has no filename");
    return;
  }
  if (auto ok = CheckLeafName(filename->second); !ok) {
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + ok.error().message());
    return;
  }
  auto path = meta->find("path");
  const std::string folder = path == meta->end() ? std::string() : TrimSlashes(path->second);
  if (auto ok = fileManager_->CheckFolder(folder); !ok) {
    WriteFolderError(w, ok.error());
    return;
  }
  auto rec = uploads_->Create(folder, filename->second, *length, cfg->Transfer.ConflictPolicy);
  if (!rec) {
    WriteSaveError(w, rec.error());
    return;
  }
  w.Header().Set("Location", "/api/uploads/" + rec->id);

  // creation-with-upload: the body is the first piece.
  const bool withBody = http::EqualFold(r.headers.GetOr("Content-Type"), tus::kOffsetContentType) &&
                        r.contentLength != 0;
  if (!withBody && rec->length > 0) {
    SetOffsetHeaders(w, *rec, 0);
    w.WriteHeader(201);
    return;
  }
  patchUpload(r, w, rec->id, 0, 201);
}

void Server::handleTusHead(http::Request& r, http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  auto rec = uploads_->Get(r.Param("id"));
  if (!rec) {
    WriteLookupError(w, rec.error());
    return;
  }
  SetOffsetHeaders(w, *rec, rec->offset);
  w.Header().Set("Upload-Length", std::to_string(rec->length));
  w.WriteHeader(200);
}

void Server::handleTusPatch(http::Request& r, http::ResponseWriter& w) {
  auto type = r.headers.Get("Content-Type");
  if (!type || !http::EqualFold(*type, tus::kOffsetContentType)) {
    http::WriteError(w, 415, "UNSUPPORTED_CONTENT_TYPE",
                     "Content-Type must be " + std::string(tus::kOffsetContentType));
    return;
  }
  auto offset = tus::ParseSize(r.headers.GetOr("Upload-Offset"));
  if (!offset) {
    http::WriteError(w, 400, "INVALID_UPLOAD_OFFSET", "Invalid or missing Upload-Offset");
    return;
  }
  patchUpload(r, w, r.Param("id"), *offset, 204);
}

// Receives the body at offset into the upload and answers with status
// once it is stored.
void Server::patchUpload(http::Request& r, http::ResponseWriter& w, std::string_view id, int64_t offset,
                         int status) {
  std::optional<tus::Checksum> sum;
  if (auto header = r.headers.Get("Upload-Checksum")) {
    auto parsed = tus::ParseChecksum(*header);
    if (!parsed) {
      http::WriteError(w, 400, "INVALID_CHECKSUM", parsed.error().message());
      return;
    }
    sum = std::move(*parsed);
  }
  auto up = uploads_->Open(id);
  if (!up) {
    WriteLookupError(w, up.error());
    return;
  }
  fileops::ResumableUpload& upload = **up;
  if (offset != upload.Received()) {
    SetOffsetHeaders(w, upload.Record(), upload.Received());
    http::WriteError(w, 409, "OFFSET_MISMATCH",
                     "Upload-Offset " + std::to_string(offset) + " does not match " +
                         std::to_string(upload.Received()));
    return;
  }

  Receipt got = ReceiveBody(r, upload, sum);
  SetOffsetHeaders(w, upload.Record(), upload.Received());
  switch (got.outcome) {
    case Outcome::Stored:
      break;
    case Outcome::Mismatch:
      http::WriteError(w, 460, "CHECKSUM_MISMATCH", "Checksum mismatch");
      return;
    case Outcome::TooLarge:
      http::WriteError(w, 413, "UPLOAD_TOO_LARGE", "More bytes than Upload-Length");
      return;
    case Outcome::Broken:
      r.errors.push_back("upload body broke off: " + got.error.message());
      http::WriteError(w, 400, "BODY_INCOMPLETE", "Request body broke off");
      return;
    case Outcome::Failed:
      WriteSaveError(w, got.error);
      return;
  }
  if (upload.Received() == upload.Record().length) {
    const fileops::UploadRecord rec = upload.Record();
    auto placed = upload.Finish(config_->Get()->Transfer.ConflictPolicy);
    if (!placed) {
      if (placed.error().IsNotFound()) WriteLookupError(w, placed.error());  // the share changed meanwhile
      else WriteSaveError(w, placed.error());
      return;
    }
    const std::string stored = rec.folder.empty() ? placed->Name : rec.folder + "/" + placed->Name;
    w.Header().Set(tus::kFinalNameHeader, PercentEncodePath(stored));
  }
  w.WriteHeader(status);
}

void Server::handleTusDelete(http::Request& r, http::ResponseWriter& w) {
  if (auto st = uploads_->Terminate(r.Param("id")); !st) {
    WriteLookupError(w, st.error());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace pelmor::server
