#include "http/json_writer.h"

#include <gtest/gtest.h>

namespace pelmor::http {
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
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, MapsInLexicalOrderRecordsInDeclarationOrder) {
  // nlohmann::json keeps object keys sorted, while ordered_json keeps insertion order; EncodeJson
  // must show both orders.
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
  // The writer appends to out; each Begin/Key/value call supplies its own comma, so the caller
  // never writes one.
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
}  // namespace pelmor::http
