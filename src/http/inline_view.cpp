#include "http/inline_view.h"

#include <array>

namespace pelmor::http {
namespace {

// The type without parameters, in lower case.
std::string Essence(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Raster formats only: image/svg+xml carries script.
constexpr std::array<std::string_view, 9> kRasterImages{
    "image/png", "image/jpeg", "image/gif", "image/webp", "image/avif",
    "image/bmp", "image/x-ms-bmp", "image/x-icon", "image/vnd.microsoft.icon",
};

// Textual types outside text/* that read fine as plain text.
constexpr std::array<std::string_view, 2> kTextualOther{"application/json", "application/x-sh"};

// Markup and script in any spelling: text/html, application/xhtml+xml,
// text/xml, application/xslt+xml, text/javascript, application/ecmascript ...
bool IsMarkupOrScript(std::string_view essence) {
  for (std::string_view word : {"html", "xml", "script", "xsl"})
    if (essence.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> InlineContentType(std::string_view contentType) {
  const std::string t = Essence(contentType);
  const size_t slash = t.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return std::nullopt;
  if (IsMarkupOrScript(t)) return std::nullopt;
  const std::string_view top = std::string_view(t).substr(0, slash);

  for (std::string_view image : kRasterImages)
    if (t == image) return std::string(contentType);
  if (top == "audio" || top == "video" || t == "application/pdf") return std::string(contentType);

  bool textual = top == "text";
  for (std::string_view other : kTextualOther) textual = textual || t == other;
  if (textual) return std::string("text/plain; charset=utf-8");
  return std::nullopt;
}

}  // namespace pelmor::http
