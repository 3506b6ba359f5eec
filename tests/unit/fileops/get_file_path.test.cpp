/*
 * Tests how FileManager maps a name to a path under the shared folder, and which names it refuses.
 * GetFilePath joins and cleans names that stay inside and refuses any link met on the way. It
 * applies the name rules before looking at the disk. OpenForRead, ListFilesAt, DeleteFile and
 * SaveFile are checked to refuse what it refuses. SetSharedDir moves the root for every later call
 * on the same manager.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// share/ holds a folder, a file, a link to a folder inside, a link to a
// folder outside, a link to a file and a dangling link.
class GetFilePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("share/photos/2024");
    t.File("share/photos/2024/a.jpg", "jpg");
    t.File("share/notes.txt", "n");
    t.Dir("outside");
    t.File("outside/secret.txt", "s");
    // The link targets are relative: inner-link points at photos inside the share, file-link at
    // notes.txt, and dangling at nothing.
    t.Link("photos", "share/inner-link");
    t.Link(t.path("outside"), "share/out-link");
    t.Link("notes.txt", "share/file-link");
    t.Link("nowhere", "share/dangling");
    fm = NewFileManager(t.path("share"));
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

TEST_F(GetFilePathTest, JoinsAndCleansNamesThatStayInside) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes.txt", "notes.txt"},
      {"photos/2024/a.jpg", "photos/2024/a.jpg"},
      {"photos//2024/a.jpg", "photos/2024/a.jpg"},
      {"not-there/deeper/x.txt", "not-there/deeper/x.txt"},  // need not exist
      {"notes.txt/x", "notes.txt/x"},                          // a file on the way ends the walk quietly
  };
  for (auto [name, rel] : cases) {
    auto p = fm->GetFilePath(name);
    ASSERT_TRUE(p.has_value()) << name << ": " << p.error().message();
    EXPECT_EQ(*p, t.path("share/") + rel);
  }
}

// Every name gets the same message, whether the link is last or partway along, and whether it
// points inside, outside, at a file or nowhere.
TEST_F(GetFilePathTest, RefusesLinksAnywhereOnTheWay) {
  const char* names[] = {"inner-link", "inner-link/2024/a.jpg", "out-link/secret.txt",
                         "out-link",   "file-link",             "dangling",
                         "dangling/x"};
  for (const char* name : names) {
    auto p = fm->GetFilePath(name);
    ASSERT_FALSE(p.has_value()) << name;
    EXPECT_TRUE(p.error().Is(ErrSymlinkNotAllowed)) << name << ": " << p.error().message();
    EXPECT_EQ(p.error().message(), "symlink not allowed");
  }
}

// The rules work on the text alone. old..notes.txt is refused for '..' anywhere in it, not only as
// a whole part, and each message passes through unchanged.
TEST_F(GetFilePathTest, NameRulesComeFirstAndUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"../outside/secret.txt", "filename contains '..'"},
      {"old..notes.txt", "filename contains '..'"},
      {"/etc/passwd", "invalid path format"},
      {"photos\\a.jpg", "filename contains backslash"},
      {"photos/.cache/x", "hidden files not allowed"},
      {"", "filename is empty"},
  };
  for (auto [name, text] : cases) {
    auto p = fm->GetFilePath(name);
    ASSERT_FALSE(p.has_value()) << name;
    EXPECT_EQ(p.error().message(), text);
  }
}

TEST_F(GetFilePathTest, SharedFolderKeepsItsRelativeForm) {
  // A relative shared folder gives relative paths; its own "." and ".."
  // are cleaned lexically, and a link as the shared folder itself is fine.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Changes into the temporary root so the relative shared folders below resolve there. The old
  // directory is restored at the end for the tests that run later in the process.
  ASSERT_EQ(chdir(t.root().c_str()), 0);
  t.Link("share", "share-link");
  // ./outside/../share is cleaned by text alone to share. share-link, though a link, is accepted
  // as the shared folder itself and kept as written in the path.
  const std::pair<const char*, const char*> cases[] = {
      {"share", "share/notes.txt"},
      {"./outside/../share", "share/notes.txt"},
      {"share-link", "share-link/notes.txt"},
  };
  for (auto [dir, want] : cases) {
    fm->SetSharedDir(dir);
    auto p = fm->GetFilePath("notes.txt");
    EXPECT_EQ(p.value_or(p.error().message()), want) << dir;
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(GetFilePathTest, SetSharedDirRedirectsLaterCalls) {
  // SharedDir returns the folder as given. After the switch, both path mapping and listing work
  // from outside.
  EXPECT_EQ(fm->SharedDir(), t.path("share"));
  fm->SetSharedDir(t.path("outside"));
  EXPECT_EQ(fm->SharedDir(), t.path("outside"));
  EXPECT_EQ(*fm->GetFilePath("secret.txt"), t.path("outside/secret.txt"));
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "secret.txt");
}

TEST_F(GetFilePathTest, OpenForReadOpensOnlyRegularNamesInside) {
  auto fd = fm->OpenForRead("photos/2024/a.jpg");
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  char buf[8] = {};
  // The returned descriptor reads the file's 3 bytes, and the caller must close it.
  EXPECT_EQ(read(*fd, buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "jpg");
  close(*fd);

  auto missing = fm->OpenForRead("gone.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound());
  // A missing file fails with the open step and the full path in the message, and it still counts
  // as not found.
  EXPECT_EQ(missing.error().message(), "open " + t.path("share/gone.txt") + ": no such file or directory");

  auto link = fm->OpenForRead("out-link/secret.txt");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().Is(ErrSymlinkNotAllowed));

  // A named pipe without a writer must not hold the caller.
  t.Fifo("share/pipe");
  // Opening a FIFO for reading with no writer blocks by default, so getting a result at all shows
  // that the open does not wait.
  auto pipe = fm->OpenForRead("pipe");
  ASSERT_TRUE(pipe.has_value()) << pipe.error().message();
  close(*pipe);
}

TEST_F(GetFilePathTest, ZeroByteInANameNeverReachesAShorterName) {
  // Cut at the zero byte these would name notes.txt or photos.
  using namespace std::string_literals;
  // Each name holds a zero byte. The string_literals suffix keeps that byte, where a C string
  // would end there.
  const std::string names[] = {"notes.txt\0.html"s, "photos\0/x"s, "photos/2024\0"s};
  for (const std::string& name : names) {
    const std::string shown = t.path("share/") + name;
    auto p = fm->GetFilePath(name);
    ASSERT_FALSE(p.has_value());
    // The message shows the whole name, zero byte included. Every operation below must refuse the
    // name as well.
    EXPECT_EQ(p.error().message(), "lstat " + shown + ": invalid argument");
    EXPECT_FALSE(fm->OpenForRead(name).has_value());
    EXPECT_FALSE(fm->ListFilesAt(name).has_value());
    EXPECT_FALSE(fm->DeleteFile(name).has_value());
    auto saved = fm->SaveFile(name, [](std::span<char>) -> Result<size_t> { return 0; }, 10, "overwrite");
    EXPECT_FALSE(saved.has_value());
  }
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value());
  // notes.txt still holds its 1 byte, so the overwrite aimed at notes.txt\0.html never landed on
  // notes.txt.
  ASSERT_EQ(list->size(), 2u);  // notes.txt and photos, nothing removed or added
  EXPECT_EQ((*list)[0].Name, "notes.txt");
  EXPECT_EQ((*list)[0].Size, 1);
}

}  // namespace
}  // namespace pelmor::fileops
