/*
 * Splits text-form names into labels and writes labels back as text; every escape AppendLabelText
 * emits is one SplitName reads back to the same byte.
 */
#include "mdns/dns_name.h"

namespace pelmor::mdns {

Result<std::vector<std::string>> SplitName(std::string_view text) {
  std::vector<std::string> labels;
  if (text.empty() || text == ".") return labels;
  // Counts wire bytes as 1 for the root plus size+1 per label: three 63-byte labels and one of 61
  // give 255 and pass, while four of 63 give 257 and fail.
  size_t wire = 1;  // the root byte
  std::string label;
  auto bad = [&](std::string_view why) { return Fail("dns name \"" + std::string(text) + "\": " + std::string(why)); };
  auto finish = [&]() -> Status {
    if (label.empty()) return bad("empty label");
    if (label.size() > kMaxLabelLength) return bad("label longer than 63 bytes");
    wire += label.size() + 1;
    if (wire > kMaxNameWireLength) return bad("longer than 255 bytes");
    labels.push_back(std::move(label));
    // A moved-from string has unspecified contents, so the label is cleared before it is reused.
    label.clear();
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto st = finish(); !st) return std::unexpected(st.error());
      continue;
    }
    if (c != '\\') {
      label.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return bad("trailing backslash");
    char n = text[i + 1];
    // Exactly three digits must follow: \255 gives byte 255, while \256 or \25x fails.
    if (n >= '0' && n <= '9') {
      if (i + 3 >= text.size() || !(text[i + 2] >= '0' && text[i + 2] <= '9') ||
          !(text[i + 3] >= '0' && text[i + 3] <= '9')) {
        return bad("bad \\DDD escape");
      }
      int v = (n - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (v > 255) return bad("bad \\DDD escape");
      label.push_back(static_cast<char>(v));
      i += 3;
    } else {
      label.push_back(n);
      i += 1;
    }
  }
  // After a trailing dot the label is empty here, which makes the final dot optional; a doubled
  // dot still fails inside finish.
  if (!label.empty()) {
    if (auto st = finish(); !st) return std::unexpected(st.error());
  }
  return labels;
}

void AppendLabelText(std::string& out, std::string_view label) {
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back('\\');
      out.push_back(static_cast<char>('0' + c / 100));
      out.push_back(static_cast<char>('0' + c / 10 % 10));
      out.push_back(static_cast<char>('0' + c % 10));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace pelmor::mdns
