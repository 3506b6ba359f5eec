#include "net/sniff.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

using namespace std::string_literals;

TEST(DetectContentType, Signatures) {
  const std::string kHtml = "text/html; charset=utf-8";
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kBin = "application/octet-stream";
  struct Case {
    std::string data, want;
  };
  const std::vector<Case> cases = {
      {"", kText},
      {"Hello, world\n", kText},
      {"caf\xC3\xA9 \x1B[0m\x0C", kText},  // ESC and form feed occur in text
      {"\x01\x02\x03", kBin},
      {"abc\x1C", kBin},
      {"abc"s + '\0', kBin},

      // HTML: case-insensitive, after leading white space, tag ended by blank or ">".
      {"<HtMl><bOdY>blah", kHtml},
      {" \t\r\n\x0C<!DOCTYPE html>", kHtml},
      {"<!-- comment -->", kHtml},
      {"<p>para", kHtml},
      {"<b >bold", kHtml},
      {"<HTML", kText},  // no byte after the tag name
      {"<htmlx>", kText},
      {"<br/>", kText},
      {"\x0B<html>", kBin},  // vertical tab is not leading white space

      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n  <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", kText},  // binary signatures do not skip white space
      {"%!PS-Adobe-3.0", "application/postscript"},

      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhello", kText},

      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00"s, "image/x-icon"},
      {"BM\x36\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},

      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"FORM\x00\x00\x10\x00" "AIFFCOMM"s, "audio/aiff"},
      {"ID3\x03\x00", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},

      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      {"OTTO\x00\x0A"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},

      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

// An ISO media file is MP4 when its ftyp box names an "mp4" brand outside
// the version field, the box is whole and its size a multiple of four.
TEST(DetectContentType, Mp4FtypBox) {
  struct Case {
    std::string data, want;
  };
  const std::string kBin = "application/octet-stream";
  const std::vector<Case> cases = {
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
      {"\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00" "isommp41"s, "video/mp4"},
      {"\x00\x00\x00\x10" "ftypisom" "mp41"s, kBin},                    // only in the version field
      {"\x00\x00\x00\x19" "ftypmp42\x00\x00\x00\x00" "mp42isom\x00"s, kBin},  // size not a multiple of 4
      {"\x00\x00\x00\x20" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, kBin},  // box longer than the data
      {"\x00\x00\x00\x18" "ftypqt  \x00\x00\x00\x00" "qt  isom"s, kBin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentType, LooksAtFirst512BytesOnly) {
  std::string data(kSniffLen, 'a');
  EXPECT_EQ(DetectContentType(data + '\0'), "text/plain; charset=utf-8");
  data[kSniffLen - 1] = '\0';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
  EXPECT_EQ(DetectContentType(std::string(600, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pelmor::http
