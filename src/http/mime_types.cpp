#include "http/mime_types.h"

#include <array>
#include <fstream>
#include <utility>
#include <vector>

namespace pelmor::http {
namespace {

// These are checked before the system files, so they override them; e.g. ".js" always gives
// text/javascript with a UTF-8 charset.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// The usual places of the system table, most specific first.
constexpr std::array<const char*, 4> kSystemFiles{
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
    "/etc/httpd/conf/mime.types",
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ".html", "html" and ".HTML" all become ".html".
std::string NormalizeExt(std::string_view ext) {
  // Empty input and a lone "." both give an empty key, which no lookup in this file matches.
  if (ext.empty()) return {};
  std::string out = ext.front() == '.' ? Lower(ext) : "." + Lower(ext);
  return out == "." ? std::string() : out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Matches "charset" case-insensitively anywhere after the first ';'.
bool HasCharset(std::string_view type) {
  std::string lower = Lower(type);
  size_t semi = lower.find(';');
  return semi != std::string::npos && lower.find("charset", semi) != std::string::npos;
}

}  // namespace

// Scans backwards and stops at the last '/', so "dir.d/file" gives empty, "file." gives "." and
// ".bashrc" gives ".bashrc"; a backslash is not a separator.
std::string_view FileExtension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

void MimeTable::AddLine(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  // Lines with only a type and no extensions are skipped, as are lines whose first field starts
  // with '#'.
  if (fields.size() < 2 || fields[0].front() == '#') return;
  std::string type(fields[0]);
  // The "text/" prefix test is case-sensitive, so "TEXT/plain" gets no charset added.
  if (type.starts_with("text/") && !HasCharset(type)) type += "; charset=utf-8";
  for (size_t f = 1; f < fields.size(); ++f) {
    // A field starting with '#' begins a trailing comment and ends the extension list.
    if (fields[f].front() == '#') break;
    std::string ext = NormalizeExt(fields[f]);
    if (!ext.empty()) types_.try_emplace(std::move(ext), type);
  }
}

void MimeTable::LoadFile(const std::string& path) {
  // A file that cannot be opened fails the first getline, so nothing is added.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) AddLine(line);
}

std::optional<std::string> MimeTable::Lookup(std::string_view ext) const {
  // The key is normalized first, so "HTML" and ".html" find the same entry.
  auto it = types_.find(NormalizeExt(ext));
  if (it == types_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MimeTypeByExtension(std::string_view ext) {
  std::string key = NormalizeExt(ext);
  // Empty input returns before the system table is built, so only a real extension triggers the
  // file reads.
  if (key.empty()) return std::nullopt;
  for (const auto& [e, type] : kBuiltin)
    if (e == key) return std::string(type);
  // A function-local static: read on first use, thread-safe by the language.
  static const MimeTable system = [] {
    MimeTable t;
    // All files feed one table; with first-wins insertion, /etc/mime.types overrides the Apache
    // and httpd copies.
    for (const char* path : kSystemFiles) t.LoadFile(path);
    return t;
  }();
  return system.Lookup(key);
}

}  // namespace pelmor::http
