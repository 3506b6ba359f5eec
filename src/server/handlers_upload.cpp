// POST /api/upload[?path=<folder>]: every file part of the field "file" of a
// multipart form, in order, into a folder of the share (the top folder when
// no path is given). Each file streams into a pending file no client can
// name while the body arrives; once the form has parsed to its end they are
// named in order under the conflict policy. A file past the size limit is
// refused at once, without reading the rest; any other failure is answered
// after the whole body, and a failure leaves nothing behind.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/manager.h"
#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "http/json_response.h"
#include "http/multipart_reader.h"
#include "server/server.h"
#include "server/upload_folder.h"

namespace pelmor::server {
namespace {

// A file's bytes go from the form reader's buffer straight to the file in
// pieces of up to this size: few write calls, bounded memory.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kDrainChunk = 64 * 1024;

// Reads and drops what is left of the body; a broken connection ends it.
void DrainBody(http::BodyReader& body, std::vector<char>& buf) {
  while (true) {
    auto n = body.Read(buf);
    if (!n || *n == 0) return;
  }
}

void WriteSaveError(http::ResponseWriter& w, const Error& e) {
  if (e.Is(fileops::ErrFileExists))
    http::WriteError(w, 409, "FILE_EXISTS", "File already exists");
  else if (e.Is(fileops::ErrSymlinkNotAllowed))
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename");
  else if (e.kind() == ErrorKind::TooLarge)
    http::WriteError(w, 413, "FILE_TOO_LARGE", "File too large");
  else
    http::WriteError(w, 500, "SAVE_FILE_ERROR", "Failed to save file: " + e.message());
}

}  // namespace

void Server::handleUpload(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  // Refused before a byte of the body is read.
  if (!capabilities::Manager::canUpload(r.clientIP, *cfg)) {
    http::WriteError(w, 403, "REMOTE_UPLOAD_DISABLED", "Remote upload is not allowed");
    return;
  }
  const std::string folder = TrimSlashes(r.Query("path"));
  if (auto ok = fileManager_->CheckFolder(folder); !ok) {
    WriteFolderError(w, ok.error());
    return;
  }

  std::vector<char> buf(kDrainChunk);
  http::MultipartLimits limits;
  limits.bufferBytes = kChunk;
  auto reader = http::NewMultipartReader(r.headers.GetOr("Content-Type"), *r.body, limits);
  if (!reader) {
    DrainBody(*r.body, buf);
    http::WriteError(w, 400, "NO_FILE", "No file provided");
    return;
  }

  // Every file part of the field "file" gets a pending file; everything
  // else is read past. A refused name is remembered and reported only once
  // the form has been read to its end, since a malformed form answers first.
  const std::string& policy = cfg->Transfer.ConflictPolicy;
  std::vector<std::unique_ptr<fileops::PendingFile>> files;
  std::optional<Error> saveError;
  bool found = false;
  bool formOK = true;
  while (formOK) {
    auto part = reader->NextPart();
    if (!part) {
      formOK = false;
      break;
    }
    if (!*part) break;  // the closing boundary; the body is consumed
    if ((*part)->formName != "file" || !(*part)->IsFile()) continue;

    found = true;
    fileops::PendingFile* save = nullptr;
    if (!saveError) {
      auto created = fileManager_->CreatePendingFile(folder, http::ReduceUploadName((*part)->fileName),
                                                     cfg->Transfer.MaxFileSize, policy);
      if (created) {
        files.push_back(std::move(*created));
        save = files.back().get();
      } else {
        saveError = created.error();
      }
    }
    while (true) {
      auto chunk = reader->ReadPartChunk(kChunk);
      if (!chunk) {
        formOK = false;
        break;
      }
      if (chunk->empty()) break;
      if (!save) continue;
      if (auto st = save->Write(*chunk); !st) {
        if (st.error().kind() == ErrorKind::TooLarge) {
          // Answered now: the rest of the body is never read, and the
          // pending files go with the handler.
          WriteSaveError(w, st.error());
          return;
        }
        saveError = st.error();
        save = nullptr;
      }
    }
  }

  if (!formOK || !found) {
    if (!formOK) DrainBody(*r.body, buf);
    http::WriteError(w, 400, "NO_FILE", "No file provided");
    return;
  }
  if (saveError) {
    WriteSaveError(w, *saveError);
    return;
  }
  std::vector<fileops::FileInfo> stored;
  stored.reserve(files.size());
  for (auto& f : files) {
    auto info = f->Commit(policy);
    if (!info) {
      WriteSaveError(w, info.error());
      return;
    }
    stored.push_back(std::move(*info));
  }
  http::WriteJsonText(w, 200, fileops::EncodeStoredFiles(stored));
}

}  // namespace pelmor::server
