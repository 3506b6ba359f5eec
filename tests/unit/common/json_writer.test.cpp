#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace pelmor {
namespace {

TEST(JsonWriter, EscapesAsTheAnswersNeed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f", R"("\u001f")"},
      {"中文", "\"中文\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xFFutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},            // overlong NUL
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"cut\xE4\xB8", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},     // truncated sequence
      {"😀", "\"😀\""},
      // Escapes and replacements at the edges of runs of plain bytes.
      {"", R"("")"},
      {"\x01" "abc\x7f", "\"\\u0001abc\x7f\""},  // DEL stays as it is
      {"abc\x1b", R"("abc\u001b")"},
      {"a\bb\fc\vd", R"("a\u0008b\u000cc\u000bd")"},  // no short forms but \n \r \t
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours stay
      {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a cut U+2028
      {"é\x80é", "\"é\xEF\xBF\xBDé\""},  // a stray continuation byte between valid ones
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // beyond U+10FFFF
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // emoji cut at the end
      {"a😀b中c", "\"a😀b中c\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }

  // Long runs: the bytes around an escape in the middle arrive intact.
  const std::string plain(5000, 'p');
  std::string out = "prefix:";
  AppendJsonString(out, plain + "\"" + plain + "\xFF" + plain + "\xE2\x80\xA8");
  EXPECT_EQ(out, "prefix:\"" + plain + "\\\"" + plain + "\xEF\xBF\xBD" + plain + "\\u2028\"");
}

TEST(JsonWriter, EveryControlCharacterIsEscaped) {
  for (int c = 0; c < 0x20; ++c) {
    std::string out;
    AppendJsonString(out, std::string(1, static_cast<char>(c)));
    std::string want;
    switch (c) {
      case '\n': want = R"("\n")"; break;
      case '\r': want = R"("\r")"; break;
      case '\t': want = R"("\t")"; break;
      default: {
        char buf[16];
        snprintf(buf, sizeof buf, "\"\\u%04x\"", c);
        want = buf;
      }
    }
    EXPECT_EQ(out, want) << c;
  }
}

// Plain bytes are tested and copied eight at a time: a byte that needs an
// escape, a replacement or a check as UTF-8 must be caught at every place
// in such a word, at a word's edge and in the bytes left after the words.
TEST(JsonWriter, EscapesAtEveryPlaceInALongPlainName) {
  const std::pair<std::string, std::string> unusual[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x80", "\xEF\xBF\xBD"},  // never valid in UTF-8
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC3\xA9", "\xC3\xA9"},  // valid: copied as it is
      {"\xE2\x80\xA8", "\\u2028"},
      {" ", " "},  // plain at the edges of the plain range
      {"\x7f", "\x7f"},
      {"~", "~"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwxyz";  // three words and two bytes
  for (const auto& [in, want] : unusual) {
    for (size_t at = 0; at <= plain.size(); ++at) {
      std::string out;
      AppendJsonString(out, plain.substr(0, at) + in + plain.substr(at));
      std::string quoted = "\"";
      quoted.append(plain, 0, at).append(want).append(plain, at).push_back('"');
      EXPECT_EQ(out, quoted) << at << " " << want;
    }
  }
}

TEST(JsonWriter, IntegersAtTheLimits) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"}, {-1, "-1"}, {1234567890123, "1234567890123"},
      {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& [v, want] : cases) {
    std::string out = "n=";
    AppendJsonInt(out, v);
    EXPECT_EQ(out, std::string("n=") + want);
  }
  EXPECT_EQ(EncodeJson(nlohmann::json(UINT64_MAX)), "18446744073709551615");
}

TEST(JsonWriter, MapsInLexicalOrderRecordsInDeclarationOrder) {
  nlohmann::json map = {{"zeta", 1}, {"alpha", true}, {"mid", nullptr}};
  EXPECT_EQ(EncodeJson(map), R"({"alpha":true,"mid":null,"zeta":1})");
  nlohmann::ordered_json rec;
  rec["name"] = "a";
  rec["size"] = -5;
  rec["is_dir"] = true;
  EXPECT_EQ(EncodeJson(rec), R"({"name":"a","size":-5,"is_dir":true})");
  EXPECT_EQ(EncodeJson(nlohmann::json::array()), "[]");
}

TEST(JsonWriter, StreamingWriterPlacesCommas) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (int i = 0; i < 2; ++i) {
    w.BeginObject();
    w.Key("n");
    w.Int(i);
    w.Key("s");
    w.String("<");
    w.EndObject();
  }
  w.EndArray();
  EXPECT_EQ(out, R"([{"n":0,"s":"\u003c"},{"n":1,"s":"\u003c"}])");
}

}  // namespace
}  // namespace pelmor
