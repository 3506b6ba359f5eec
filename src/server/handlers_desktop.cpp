// POST /api/open_dir and POST /api/select_dir: the shared folder in the
// desktop's file manager (xdg-open), and a folder-choosing dialog (zenity).

#include <string>

#include "capabilities/manager.h"
#include "fileops/make_dir_all.h"
#include "fileops/path_lex.h"
#include "http/json_response.h"
#include "i18n/messages.h"
#include "server/child_process.h"
#include "server/server.h"

namespace pelmor::server {
namespace {

// Strips leading and trailing whitespace. An empty or all-whitespace string gives an empty view,
// and "/srv/share\n" becomes "/srv/share".
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

void Server::handleOpenSharedDir(http::Request& r, http::ResponseWriter& w) {
  // Only callers that canAccessLocalhost accepts may open a window on this desktop.
  if (!capabilities::Manager::canAccessLocalhost(r.clientIP)) {
    http::WriteError(w, 403, "FORBIDDEN", "Forbidden");
    return;
  }
  std::string dir = config_->Get()->Storage.GetRootPath();
  if (dir.empty()) {
    http::WriteError(w, 500, "INVALID_CONFIG", "shared_dir is empty");
    return;
  }
  // A relative root is made absolute when AbsPath succeeds; otherwise it is kept as configured.
  if (auto abs = fileops::AbsPath(dir)) dir = std::move(*abs);
  // The folder is created with 0755, missing parents included, so xdg-open is given an existing
  // path.
  if (!fileops::MakeDirAll(dir, 0755)) {
    http::WriteError(w, 500, "MKDIR_ERROR", "Failed to create shared directory");
    return;
  }
  if (auto st = StartProgram("xdg-open", {dir}); !st) {
    http::WriteError(w, 500, "OPEN_DIR_ERROR", "Failed to open directory: " + st.error().message());
    return;
  }
  http::WriteJson(w, 200, nlohmann::json{{"message", "opened"}});
}

void Server::handleSelectDir(http::Request& r, http::ResponseWriter& w) {
  // The language chosen from Accept-Language titles the dialog and words the missing-folder error.
  const std::string lang = i18n::GetLang(r.headers.GetOr("Accept-Language"));
  auto answer = [&](std::string_view path) { http::WriteJson(w, 200, nlohmann::json{{"path", path}}); };

  // Waits for the user; a cancelled dialog or a missing program is no error.
  auto ran = RunProgram("zenity", {"--file-selection", "--directory", "--title=" + i18n::T("select_dir", lang)});
  if (!ran || ran->exitStatus != 0) return answer("");
  // The chosen path is read from the program's output and trimmed of its trailing newline.
  std::string path(TrimSpace(ran->stdoutText));
  if (path.empty()) return answer("");

  // Only a missing path is refused; any existing path is returned as chosen.
  if (fileops::PathMissing(path)) {
    http::WriteError(w, 400, "DIR_NOT_EXISTS", i18n::T("dir_not_exists", lang));
    return;
  }
  answer(path);
}

}  // namespace pelmor::server
