// POST /api/upload: one file of a multipart form into the top of the shared
// folder. The file part is written into the target's temporary file while
// the body arrives, but every answer comes only after the whole body: the
// temporary file is renamed into place once the form has parsed to its end,
// and removed on every failure.

#include <memory>
#include <optional>
#include <vector>

#include "capabilities/manager.h"
#include "fileops/file_manager.h"
#include "http/json_response.h"
#include "http/multipart_reader.h"
#include "server/server.h"

namespace pelmor::server {
namespace {

constexpr size_t kChunk = 256 * 1024;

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
  else if (e.message() == fileops::kFileTooLarge)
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

  std::vector<char> buf(kChunk);
  auto reader = http::NewMultipartReader(r.headers.GetOr("Content-Type"), *r.body);
  if (!reader) {
    DrainBody(*r.body, buf);
    http::WriteError(w, 400, "NO_FILE", "No file provided");
    return;
  }

  // The first file part of the field "file" is saved; everything else is
  // read past. A save that fails is remembered and reported only once the
  // form has been read to its end, since a malformed form answers first.
  bool found = false;
  bool formOK = true;
  std::unique_ptr<fileops::PendingSave> save;
  std::optional<Error> saveError;
  while (formOK) {
    auto part = reader->NextPart();
    if (!part) {
      formOK = false;
      break;
    }
    if (!*part) break;  // the closing boundary; the body is consumed
    if (found || (*part)->formName != "file" || !(*part)->IsFile()) continue;

    found = true;
    auto begun = fileManager_->BeginSave(http::ReduceUploadName((*part)->fileName),
                                         cfg->Transfer.MaxFileSize, cfg->Transfer.ConflictPolicy);
    if (begun)
      save = std::move(*begun);
    else
      saveError = begun.error();
    while (true) {
      auto n = reader->ReadPartData(buf);
      if (!n) {
        formOK = false;
        break;
      }
      if (*n == 0) break;
      if (!save) continue;
      if (auto st = save->Write(std::string_view(buf.data(), *n)); !st) {
        saveError = st.error();
        save.reset();  // its temporary file is already gone
      }
    }
  }

  if (!formOK || !found) {
    if (!formOK) DrainBody(*r.body, buf);
    save.reset();  // removes the temporary file
    http::WriteError(w, 400, "NO_FILE", "No file provided");
    return;
  }
  if (saveError) {
    WriteSaveError(w, *saveError);
    return;
  }
  auto info = save->Commit();
  if (!info) {
    WriteSaveError(w, info.error());
    return;
  }
  http::WriteJsonText(w, 200, fileops::EncodeFileInfo(*info));
}

}  // namespace pelmor::server
