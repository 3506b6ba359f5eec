/*
 * Tests the WebDAV If header. ParseIf splits the header into lists of conditions, each tagged with
 * a resource URL or untagged. EvaluateIf passes when any one list holds, asking a callback for the
 * state of the resource each list refers to. SubmittedTokens collects the lock tokens the header
 * names.
 */
#include "dav/if_header.h"

#include <gtest/gtest.h>

namespace pelmor::dav {
namespace {

TEST(ParseIf, ReadsTaggedAndUntaggedLists) {
  // This header has two untagged lists. A condition in <> is a token, one in [] is an entity tag
  // kept with its quotes, and Not sets negate.
  auto untagged = ParseIf("(<opaquelocktoken:a> [\"e1\"]) (Not <DAV:no-lock>)");
  ASSERT_TRUE(untagged);
  ASSERT_EQ(untagged->size(), 2u);
  EXPECT_EQ((*untagged)[0].resource, "");
  ASSERT_EQ((*untagged)[0].conditions.size(), 2u);
  EXPECT_FALSE((*untagged)[0].conditions[0].etag);
  EXPECT_EQ((*untagged)[0].conditions[0].value, "opaquelocktoken:a");
  EXPECT_TRUE((*untagged)[0].conditions[1].etag);
  EXPECT_EQ((*untagged)[0].conditions[1].value, "\"e1\"");
  EXPECT_TRUE((*untagged)[1].conditions[0].negate);

  auto tagged = ParseIf("<http://h/dav/a> (<t1>) <http://h/dav/b> ([W/\"x\"]) (<t2>)");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 3u);
  EXPECT_EQ((*tagged)[0].resource, "http://h/dav/a");
  EXPECT_EQ((*tagged)[1].resource, "http://h/dav/b");
  EXPECT_EQ((*tagged)[1].conditions[0].value, "W/\"x\"");
  EXPECT_EQ((*tagged)[2].resource, "http://h/dav/b");  // a tag holds for the lists after it
  // Only the <> tokens inside lists are returned, in header order; the tagged resource URLs are
  // not.
  EXPECT_EQ(SubmittedTokens(*tagged), (std::vector<std::string>{"t1", "t2"}));
}

TEST(ParseIf, RefusesWhatBreaksTheGrammar) {
  // Refused: empty or blank input, a token outside parentheses, unclosed or empty lists, bare
  // words, a tag with no list, trailing text, and an untagged list followed by a tagged one.
  for (const char* bad : {"", "   ", "<opaquelocktoken:a>", "(", "()", "(<a>", "([\"e\")", "(foo)",
                          "<http://h/x>", "<http://h/x> (<a>) (<b>) x", "(<a>) <http://h/x> (<b>)"}) {
    auto parsed = ParseIf(bad);
    EXPECT_FALSE(parsed) << bad;
    if (!parsed) {
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidName) << bad;
    }
  }
}

TEST(EvaluateIf, OneHoldingListIsEnough) {
  // The state is given as the entity tag followed by the held lock tokens; missing has neither.
  const IfState locked{"\"e1\"", {"tok"}};
  const IfState missing{"", {}};
  struct Case {
    const char* header;
    IfState state;
    bool want;
  };
  const Case cases[] = {
      {"(<tok>)", locked, true},
      {"(<other>)", locked, false},
      {"(<tok> [\"e1\"])", locked, true},
      {"(<tok> [\"e2\"])", locked, false},         // every condition of a list must hold
      {"(<tok> [W/\"e1\"])", locked, false},       // entity tags compare exactly
      {"(<other>) (Not <DAV:no-lock>)", locked, true},
      {"(Not <tok>)", locked, false},
      {"([\"e1\"])", missing, false},              // a missing resource has no tag
      {"(Not [\"e1\"])", missing, true},
      {"(<gone>) ([\"e2\"])", locked, false},
  };
  for (const auto& c : cases) {
    auto lists = ParseIf(c.header);
    ASSERT_TRUE(lists) << c.header;
    // The callback ignores which resource is asked about and always returns the case's state.
    EXPECT_EQ(EvaluateIf(*lists, [&](std::string_view) { return c.state; }), c.want) << c.header;
  }
}

TEST(EvaluateIf, TaggedListsAreCheckedAgainstTheirOwnResource) {
  auto lists = ParseIf("<http://h/dav/coll> (<tok>)");
  ASSERT_TRUE(lists);
  std::string asked;
  // Recording the resource asked for shows that a tagged list is checked against its tag's URL.
  bool holds = EvaluateIf(*lists, [&](std::string_view resource) {
    asked = std::string(resource);
    return resource == "http://h/dav/coll" ? IfState{"\"c\"", {"tok"}} : IfState{};
  });
  EXPECT_TRUE(holds);
  EXPECT_EQ(asked, "http://h/dav/coll");
}

}  // namespace
}  // namespace pelmor::dav
