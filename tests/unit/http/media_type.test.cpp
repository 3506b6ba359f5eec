#include "http/media_type.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

TEST(ParseMediaType, Parameters) {
  struct Case {
    std::string value, type, param, want;
  };
  // An extended value is used only when it decodes; in these cases an ISO-8859-1 charset and the
  // bad escape "%zz" both fall back to the plain filename.
  const std::vector<Case> cases = {
      {"form-data; name=\"file\"; filename=\"a.txt\"", "form-data", "filename", "a.txt"},
      {"multipart/form-data; boundary=----WebKitFormBoundaryX3", "multipart/form-data", "boundary",
       "----WebKitFormBoundaryX3"},
      {"Form-Data; NAME=\"Mixed\"", "form-data", "name", "Mixed"},
      {"form-data;name=x;", "form-data", "name", "x"},
      {"form-data; filename=\"\"", "form-data", "filename", ""},
      // Backslashes escape special characters only; others are literal.
      {"form-data; filename=\"C:\\Users\\me\\a.txt\"", "form-data", "filename", "C:\\Users\\me\\a.txt"},
      {"form-data; filename=\"a\\\"b\\\\c.txt\"", "form-data", "filename", "a\"b\\c.txt"},
      // RFC 2231: the extended value wins wherever it stands.
      {"form-data; filename*=UTF-8''%e2%82%ac%20rates.txt; filename=\"x.txt\"", "form-data", "filename",
       "\xE2\x82\xAC rates.txt"},
      {"form-data; filename=\"x.txt\"; filename*=utf-8'en'a%2Fb", "form-data", "filename", "a/b"},
      {"form-data; filename*=ISO-8859-1''%A3.txt; filename=\"fallback.txt\"", "form-data", "filename",
       "fallback.txt"},
      {"form-data; filename*=UTF-8''bad%zz; filename=\"fallback.txt\"", "form-data", "filename", "fallback.txt"},
      {"form-data; filename*0=\"a\"; filename*1=\"b.txt\"", "form-data", "filename", "ab.txt"},
      {"form-data; filename*0*=UTF-8''%c3%a9; filename*1=\".txt\"", "form-data", "filename", "\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto mt = ParseMediaType(c.value);
    ASSERT_TRUE(mt.has_value()) << mt.error().message();
    EXPECT_EQ(mt->type, c.type);
    // HasParam is checked apart from Param, since a present but empty value such as filename=""
    // must still count as present.
    EXPECT_TRUE(mt->HasParam(c.param));
    EXPECT_EQ(mt->Param(c.param), c.want);
  }
}

TEST(ParseMediaType, Errors) {
  // Failures include a parameter with no value, a repeat with a different value, an unclosed
  // quote, a CR inside quotes and text after the type with no semicolon.
  for (std::string v : {"", "; name=x", "a/b/c", "a/", "form-data; name", "form-data; name=",
                        "form-data; name=\"x\"; name=\"y\"", "form-data; name=\"unterminated",
                        "form-data; name=\"a\rb\"", "form-data junk"}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(ParseMediaType(v).has_value());
  }
  // The same parameter twice with the same value is tolerated.
  EXPECT_TRUE(ParseMediaType("form-data; name=\"x\"; name=x").has_value());
}

}  // namespace
}  // namespace pelmor::http
