#pragma once
// Content types by file extension: a small built-in table of the common web
// types first, then the system's mime.types files.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::http {

// The extension of the last path element, from its last "." on (".tar.gz"
// gives ".gz"); empty when there is none.
std::string_view FileExtension(std::string_view name);

// A lookup table from lower-case extensions (with their leading dot) to
// content types. The process-wide one is behind MimeTypeByExtension; tests
// build their own from a file.
class MimeTable {
 public:
  // Reads one file in mime.types form ("type ext ext ..." per line, "#"
  // comments); missing files are skipped. An extension already known keeps
  // its first type. A text/* type without a charset gets "; charset=utf-8".
  void LoadFile(const std::string& path);
  void AddLine(std::string_view line);
  std::optional<std::string> Lookup(std::string_view ext) const;

 private:
  std::map<std::string, std::string, std::less<>> types_;
};

// The content type for an extension such as ".html" (the dot may be left
// out), case-insensitively: the built-in table, then the system table, which
// is read once on first use. nullopt when neither knows it.
std::optional<std::string> MimeTypeByExtension(std::string_view ext);

}  // namespace pelmor::http
