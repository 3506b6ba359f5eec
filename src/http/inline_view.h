#pragma once
// Which files a browser may show in place (Content-Disposition: inline)
// rather than save. Only types whose display runs no code of the file
// qualify: an uploaded page or drawing shown as a page of this origin could
// act with the rights of whoever opens it.

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::http {

// The Content-Type to show a file of the detected type contentType with, or
// nullopt when it must stay an attachment. Raster images, audio, video and
// PDF keep their type; textual types (plain text, Markdown, CSV, source
// code, JSON) become "text/plain; charset=utf-8". HTML, SVG, any XML,
// scripts and everything else, including unknown binary data, get nullopt.
std::optional<std::string> InlineContentType(std::string_view contentType);

}  // namespace pelmor::http
