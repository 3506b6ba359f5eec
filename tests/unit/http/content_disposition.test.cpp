#include "http/content_disposition.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

TEST(AttachmentDisposition, Cases) {
  struct Case {
    std::string name, want;
  };
  // One "_" stands for a whole character, not a byte: "résumé" has two-byte accents yet becomes
  // "r_sum_", and the four-byte emoji becomes a single "_".
  const std::vector<Case> cases = {
      {"a.txt", "attachment; filename=\"a.txt\""},
      {"my file (1) ~#$.txt", "attachment; filename=\"my file (1) ~#$.txt\""},
      {"", "attachment; filename=\"\""},
      {"say \"hi\".txt", "attachment; filename=\"say \\\"hi\\\".txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"a\\b.txt", "attachment; filename=\"a\\\\b.txt\"; filename*=UTF-8''a%5Cb.txt"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"\xE6\x8A\xA5\xE5\x91\x8A.docx", "attachment; filename=\"__.docx\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.docx"},
      {"\xF0\x9F\x98\x80", "attachment; filename=\"_\"; filename*=UTF-8''%F0%9F%98%80"},
      {"evil\r\nSet-Cookie: x=1",
       "attachment; filename=\"evil__Set-Cookie: x=1\"; filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x%3D1"},
      {"a\xFF" "b", "attachment; filename=\"a_b\"; filename*=UTF-8''a%EF%BF%BDb"},
      {"\xC3", "attachment; filename=\"_\"; filename*=UTF-8''%EF%BF%BD"},
      {"del\x7F", "attachment; filename=\"del_\"; filename*=UTF-8''del%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.name), c.want);
  }
}

// The inline form names the file exactly as the attachment form does.
TEST(InlineDisposition, SameNameFormsAsAttachments) {
  for (std::string name : {"a.txt", "say \"hi\".txt", "r\xC3\xA9sum\xC3\xA9.pdf", "evil\r\nX: 1", "a\xFF" "b"}) {
    SCOPED_TRACE(name);
    std::string attachment = AttachmentDisposition(name);
    ASSERT_TRUE(attachment.starts_with("attachment;"));
    // Cutting the length of "attachment" keeps the "; filename=..." tail, so only the leading word
    // may differ.
    EXPECT_EQ(InlineDisposition(name), "inline" + attachment.substr(std::string_view("attachment").size()));
  }
}

// Whatever the bytes of a name, the header value stays printable ASCII.
TEST(AttachmentDisposition, NeverEmitsControlOrNonAsciiBytes) {
  for (int b = 0; b < 256; ++b) {
    std::string name = "x";
    name.push_back(static_cast<char>(b));
    // The explicit length of 6 carries the embedded NUL and a lone 0xC3 lead byte into the name;
    // the string would stop at the NUL without it.
    name.append("\r\n\x00\xC3y", 6);
    // Each byte of the output must lie in 0x20..0x7E, whichever of the 256 bytes the name carried.
    for (unsigned char c : AttachmentDisposition(name)) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << b;
  }
}

}  // namespace
}  // namespace pelmor::http
