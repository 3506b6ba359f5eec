/*
 * Runs DeleteFile over one shared tree, case by case in order. Files and empty folders are
 * removed. Repeats, missing parents, full folders, links and refused names fail with fixed
 * messages and kinds, and the outside folder is never touched.
 */
#include <gtest/gtest.h>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

TEST(DeleteFileTest, RemovesFilesAndEmptyFoldersOnly) {
  TempShare t;
  t.Dir("share/sub");
  t.Dir("share/empty");
  t.Dir("share/full");
  t.File("share/full/x");
  t.File("share/a.txt");
  t.File("share/sub/a.txt");
  t.Dir("outside");
  t.File("outside/victim");
  // A link to the outside folder: deleting through it must be refused rather than reach
  // outside/victim.
  t.Link(t.path("outside"), "share/out");
  t.Link("a.txt", "share/alias");
  auto fm = NewFileManager(t.path("share"));
  const std::string share = t.path("share");

  struct Case {
    const char* name;
    std::string error;  // "" when the removal succeeds
    ErrorKind kind = ErrorKind::Other;
  };
  // Order matters here. a.txt is removed first, so its second row expects NotFound, and alias then
  // dangles yet is still refused as a link. The link and name refusals keep the default kind
  // Other.
  const Case cases[] = {
      {"a.txt", ""},
      {"sub/a.txt", ""},
      {"empty", ""},
      {"a.txt", "delete file: remove " + share + "/a.txt: no such file or directory", ErrorKind::NotFound},
      {"nodir/a.txt", "delete file: remove " + share + "/nodir/a.txt: no such file or directory", ErrorKind::NotFound},
      {"full", "delete file: remove " + share + "/full: directory not empty", ErrorKind::NotEmpty},
      {"out/victim", "symlink not allowed"},
      {"alias", "symlink not allowed"},
      {"", "filename is empty"},
      {"../outside/victim", "filename contains '..'"},
  };
  for (const auto& c : cases) {
    auto r = fm->DeleteFile(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  // Only a.txt and empty are gone. sub stays with its own file removed, and both links are left as
  // they were.
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"alias", "full", "out", "sub"}));
  EXPECT_TRUE(t.Exists("outside/victim"));
}

}  // namespace
}  // namespace pelmor::fileops
