// The validators of an archive answer and the reading of its query.

#include <gtest/gtest.h>

#include "server/archive_answer.h"

namespace pelmor::server {
namespace {

// A three-entry tree whose entries share time, inode and mode; names ending in '/' become
// directories with size 0, files get size 10. Each case below mutates a fresh copy, so the base
// ETag stays fixed.
fileops::Tree SampleTree() {
  fileops::Tree t;
  t.folderModified = {1000, 0};
  for (const char* name : {"a.txt", "b/", "b/c.txt"}) {
    fileops::TreeEntry e;
    e.name = name;
    e.isDir = std::string_view(name).ends_with('/');
    e.size = e.isDir ? 0 : 10;
    e.modified = {2000, 5};
    e.ino = 7;
    e.mode = 0100644;
    t.entries.push_back(e);
  }
  return t;
}

// The ETag must be equal for equal trees and differ when any single field changes, including one
// entry fewer.
TEST(ArchiveAnswerTest, ETagFollowsEveryFieldThatShapesTheBytes) {
  const std::string base = ArchiveETag(SampleTree());
  EXPECT_EQ(ArchiveETag(SampleTree()), base);
  const std::vector<std::pair<const char*, void (*)(fileops::Tree&)>> changes = {
      {"name", [](fileops::Tree& t) { t.entries[0].name = "a.txu"; }},
      {"size", [](fileops::Tree& t) { t.entries[2].size = 11; }},
      {"time", [](fileops::Tree& t) { t.entries[0].modified.tv_nsec = 6; }},
      {"inode", [](fileops::Tree& t) { t.entries[2].ino = 8; }},
      {"mode", [](fileops::Tree& t) { t.entries[0].mode = 0100600; }},
      {"one entry less", [](fileops::Tree& t) { t.entries.pop_back(); }},
      {"names regrouped", [](fileops::Tree& t) {
         // "a.txt" plus "b/" concatenates to the same text as "a.txtb/" plus "", so a digest of
         // plain joined names would collide here; the test requires a different ETag.
         t.entries[0].name = "a.txtb/";
         t.entries[1].name = "";
       }},
  };
  for (const auto& [name, change] : changes) {
    auto t = SampleTree();
    change(t);
    EXPECT_NE(ArchiveETag(t), base) << name;
  }
  // The result is the entries' 2000 seconds, not the folder's 1000, and the 5 ns are not part of
  // it.
  EXPECT_EQ(ArchiveLastModified(SampleTree()), 2000);
}

// A missing header holds; only the exact strong ETag matches, so the weak form of the same tag
// fails; a date holds only when equal to modified, so one second later fails; text that is neither
// fails.
TEST(ArchiveAnswerTest, IfRange) {
  const std::string etag = "\"0123\"";
  const time_t modified = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    const char* value;
    bool holds;
  };
  const Case cases[] = {
      {nullptr, true},
      {"\"0123\"", true},
      {"\"0124\"", false},
      {"W/\"0123\"", false},
      {"Tue, 14 Nov 2023 22:13:20 GMT", true},
      {"Tue, 14 Nov 2023 22:13:21 GMT", false},
      {"yesterday", false},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // A null value leaves the header unset, checking the absent case.
    if (c.value) h.Set("If-Range", c.value);
    EXPECT_EQ(IfRangeHolds(h, etag, modified), c.holds) << (c.value ? c.value : "(none)");
  }
}

// Values come back in query order with percent escapes decoded; "name=" and a bare "name" without
// '=' both give "", and other keys are skipped.
TEST(ArchiveAnswerTest, QueryValuesKeepsEveryValueInOrder) {
  EXPECT_EQ(QueryValues("path=x&name=b&name=a%20c&other=1&name=&name=d%2Fe&name", "name"),
            (std::vector<std::string>{"b", "a c", "", "d/e", ""}));
  // A value with a bad escape such as "%zz" is dropped alone; later values of the same key are
  // still returned.
  EXPECT_EQ(QueryValues("name=%zz&name=ok", "name"), (std::vector<std::string>{"ok"}));
  EXPECT_TRUE(QueryValues("", "name").empty());
}

}  // namespace
}  // namespace pelmor::server
