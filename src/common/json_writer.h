#pragma once
// JSON output as every answer of the server writes it: no whitespace, no
// trailing line break, "<" ">" "&" and U+2028/U+2029 escaped, and bytes that
// are not valid UTF-8 replaced by U+FFFD. Maps (nlohmann::json) come out with
// their keys in lexical order; records are built as nlohmann::ordered_json so
// their fields keep declaration order.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmor {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Appends a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// The most bytes that string takes quoted and escaped: each byte may become
// a six-byte escape.
constexpr size_t JsonStringBound(size_t size) { return 6 * size + 2; }
// Writes the quoted, escaped string at p, which has room for
// JsonStringBound(s.size()) bytes; returns the end of what it wrote.
char* WriteJsonString(char* p, std::string_view s);
// Appends the decimal text of v.
void AppendJsonInt(std::string& out, int64_t v);

std::string EncodeJson(const nlohmann::json& value);
std::string EncodeJson(const nlohmann::ordered_json& value);

// A small streaming writer for large answers (a listing of 100,000 entries)
// that should not build a document tree first. The caller is responsible for
// well-formedness; commas between members and elements are placed here.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  void BeginObject() { Comma(); out_.push_back('{'); first_ = true; }
  void EndObject() { out_.push_back('}'); first_ = false; }
  void BeginArray() { Comma(); out_.push_back('['); first_ = true; }
  void EndArray() { out_.push_back(']'); first_ = false; }
  void Key(std::string_view k) { Comma(); AppendJsonString(out_, k); out_.push_back(':'); first_ = true; }
  void String(std::string_view s) { Comma(); AppendJsonString(out_, s); first_ = false; }
  void Int(int64_t v) { Comma(); AppendJsonInt(out_, v); first_ = false; }
  void Bool(bool v) { Comma(); out_.append(v ? "true" : "false"); first_ = false; }
  void Null() { Comma(); out_.append("null"); first_ = false; }
  // A value already encoded by the caller (a number, a quoted string).
  void Raw(std::string_view encoded) { Comma(); out_.append(encoded); first_ = false; }
  std::string& Out() { return out_; }

 private:
  void Comma() {
    if (!first_) out_.push_back(',');
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace pelmor
