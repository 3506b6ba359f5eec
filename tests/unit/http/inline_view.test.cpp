#include "http/inline_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::http {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";

TEST(InlineContentType, ShownTypesAndAttachments) {
  struct Case {
    std::string type;
    std::optional<std::string> want;  // nullopt: stays an attachment
  };
  const std::vector<Case> cases = {
      // Raster images, audio, video and PDF keep their type.
      {"image/png", "image/png"},
      {"image/jpeg", "image/jpeg"},
      {"image/gif", "image/gif"},
      {"image/webp", "image/webp"},
      {"image/avif", "image/avif"},
      {"image/bmp", "image/bmp"},
      {"image/x-icon", "image/x-icon"},
      {"image/vnd.microsoft.icon", "image/vnd.microsoft.icon"},
      {"IMAGE/PNG", "IMAGE/PNG"},
      {"audio/mpeg", "audio/mpeg"},
      {"audio/flac", "audio/flac"},
      {"video/mp4", "video/mp4"},
      {"video/webm", "video/webm"},
      {"application/pdf", "application/pdf"},
      // Text of every kind is shown as plain text, whatever it claimed.
      {"text/plain; charset=utf-8", kText},
      {"text/plain; charset=utf-16le", kText},
      {"text/markdown; charset=utf-8", kText},
      {"text/csv; charset=utf-8", kText},
      {"text/x-csrc; charset=utf-8", kText},
      {"text/x-python; charset=utf-8", kText},
      {"text/css; charset=utf-8", kText},
      {"application/json", kText},
      // Anything that can carry script, in any spelling.
      {"text/html; charset=utf-8", std::nullopt},
      {"TEXT/HTML", std::nullopt},
      {" text/html ;charset=utf-8", std::nullopt},
      {"application/xhtml+xml", std::nullopt},
      {"image/svg+xml", std::nullopt},
      {"text/xml; charset=utf-8", std::nullopt},
      {"application/xml", std::nullopt},
      {"application/xslt+xml", std::nullopt},
      {"text/xsl", std::nullopt},
      {"text/javascript; charset=utf-8", std::nullopt},
      {"application/javascript", std::nullopt},
      {"application/ecmascript", std::nullopt},
      {"text/vbscript", std::nullopt},
      // Unknown or other binary data, and what is no type at all.
      {"application/octet-stream", std::nullopt},
      {"application/zip", std::nullopt},
      {"application/wasm", std::nullopt},
      {"application/postscript", std::nullopt},
      {"font/woff2", std::nullopt},
      {"image/tiff", std::nullopt},
      {"", std::nullopt},
      {"text", std::nullopt},
      {"text/", std::nullopt},
      {"/plain", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(InlineContentType(c.type), c.want);
  }
}

}  // namespace
}  // namespace pelmor::http
