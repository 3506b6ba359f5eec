#pragma once
// The built web client, laid into the executable at build time.

#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelmor::server {

struct EmbeddedFile {
  std::string_view path;  // relative to the build output, e.g. "assets/index.js"
  std::string_view data;
  // The same bytes compressed at build time; empty when the file is not a
  // text file or the tool was missing.
  std::string_view gzip;
  std::string_view brotli;
};

// Every embedded file (generated at build time).
const std::vector<EmbeddedFile>& EmbeddedDistFiles();

// Reads one file of the set by a relative path. Fails for a missing file, a
// folder, or a path that is not a clean relative path ("..", "//", leading "/").
Result<std::string_view> ReadDistFile(std::string_view path);
// The whole record (original and compressed forms), with the same checks.
Result<const EmbeddedFile*> FindDistFile(std::string_view path);

}  // namespace pelmor::server
