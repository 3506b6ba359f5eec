// Copy, StatEntry and the entry properties: what WebDAV asks of the file
// manager, with links in the way and names the rules refuse.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// Maps the symlink refusal to Loop so that the case tables can name every refusal by a kind. Any
// other error keeps its own kind.
ErrorKind KindOf(const Error& e) { return e.Is(ErrSymlinkNotAllowed) ? ErrorKind::Loop : e.kind(); }

// A share with a tree, hidden entries, links out and a secret outside.
struct Fixture {
  TempShare t;
  std::unique_ptr<FileManager> fm;
  Fixture() {
    t.Dir("share/src/sub");
    t.File("share/src/a.txt", "AAA");
    t.File("share/src/sub/b.txt", "BB");
    t.File("share/src/.hidden", "h");
    t.Dir("outside");
    t.File("outside/secret", "S");
    // src/out leads outside from inside the tree being copied, and secret-link does the same from
    // the share's top.
    t.Link(t.path("outside"), "share/src/out");
    t.Link(t.path("outside/secret"), "share/secret-link");
    t.File("share/taken.txt", "T");
    fm = NewFileManager(t.path("share"));
  }
};

// With true, the copy holds a.txt and sub/b.txt but neither .hidden nor the link out. With false,
// only the top folder is made, and it stays empty. The last argument, 1 MiB, is the size limit.
TEST(CopyTest, CopiesWhatListingsShowAndNothingBeyond) {
  Fixture f;
  ASSERT_TRUE(f.fm->Copy("src", "deep", true, 1 << 20));
  EXPECT_EQ(f.t.Entries("share/deep"), (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_EQ(f.t.Read("share/deep/sub/b.txt"), "BB");
  ASSERT_TRUE(f.fm->Copy("src", "shallow", false, 1 << 20));
  EXPECT_TRUE(f.t.Entries("share/shallow").empty());
  EXPECT_EQ(f.t.Entries("outside"), (std::vector<std::string>{"secret"}));
}

TEST(CopyTest, RefusesByKindAndLeavesTheTreeAlone) {
  struct Case {
    const char* from;
    const char* to;
    int64_t max;
    ErrorKind kind;
  };
  // A destination under a link is refused just like a link as the source. a.txt's 3 bytes exceed a
  // limit of 2. An existing destination is refused rather than replaced.
  const Case cases[] = {
      {"src", "src/sub/again", 1 << 20, ErrorKind::IntoItself},
      {"src", "src", 1 << 20, ErrorKind::IntoItself},
      {"src/a.txt", "taken.txt", 1 << 20, ErrorKind::Exists},  // the caller clears the way first
      {"src", "taken.txt", 1 << 20, ErrorKind::Exists},
      {"secret-link", "copied", 1 << 20, ErrorKind::Loop},
      {"src/out", "copied", 1 << 20, ErrorKind::Loop},
      {"src/a.txt", "src/out/planted", 1 << 20, ErrorKind::Loop},
      {"src/.hidden", "copied", 1 << 20, ErrorKind::InvalidName},
      {"src/a.txt", "../escaped", 1 << 20, ErrorKind::InvalidName},
      {"missing", "copied", 1 << 20, ErrorKind::NotFound},
      {"src/a.txt", "copied.txt", 2, ErrorKind::TooLarge},  // the upload limit holds for copies too
  };
  // Each case gets a fresh fixture, so every refusal is judged on an untouched tree. The checks
  // after it show that no partial copy was left in share and nothing was written outside.
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.fm->Copy(c.from, c.to, true, c.max);
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_EQ(KindOf(st.error()), c.kind) << c.from << " -> " << c.to << ": " << st.error().message();
    EXPECT_EQ(f.t.Entries("share"), (std::vector<std::string>{"secret-link", "src", "taken.txt"}));
    EXPECT_EQ(f.t.Entries("outside"), (std::vector<std::string>{"secret"}));
    EXPECT_EQ(f.t.Read("share/taken.txt"), "T");
  }
}

TEST(StatEntryTest, NeverFollowsALink) {
  Fixture f;
  // An empty name stands for the share itself, which is a folder.
  auto root = f.fm->StatEntry("");
  ASSERT_TRUE(root);
  EXPECT_TRUE(S_ISDIR(root->st_mode));
  auto file = f.fm->StatEntry("src/a.txt");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->st_size, 3);
  // A link given as the name and a link partway along are both refused, instead of reporting what
  // the link points at.
  EXPECT_EQ(KindOf(f.fm->StatEntry("secret-link").error()), ErrorKind::Loop);
  EXPECT_EQ(KindOf(f.fm->StatEntry("src/out/secret").error()), ErrorKind::Loop);
  EXPECT_EQ(KindOf(f.fm->StatEntry("src/.hidden").error()), ErrorKind::InvalidName);
  EXPECT_EQ(KindOf(f.fm->StatEntry("nope").error()), ErrorKind::NotFound);
}

TEST(EntryPropsTest, KeepsPropertiesOnTheEntryAndGoesAlongWithACopy) {
  Fixture f;
  // Sets a throwaway user attribute to learn whether this file system keeps them, then removes it
  // before the real checks.
  if (::setxattr(f.t.path("share/taken.txt").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes";
  ::removexattr(f.t.path("share/taken.txt").c_str(), "user.probe");
  // Each key is a namespace and a local name joined by a space. The value reads back exactly as
  // written.
  ASSERT_TRUE(f.fm->WriteProp("src/a.txt", "urn:x colour", "<x:colour xmlns:x=\"urn:x\">blue</x:colour>"));
  ASSERT_TRUE(f.fm->WriteProp("src/a.txt", "urn:x size", "<x:size xmlns:x=\"urn:x\">9</x:size>"));
  ASSERT_TRUE(f.fm->RemoveProp("src/a.txt", "urn:x size"));
  // Removing a key that was never set still succeeds.
  ASSERT_TRUE(f.fm->RemoveProp("src/a.txt", "urn:x never-set"));
  ASSERT_TRUE(f.fm->WriteProp("", "urn:x root", "r"));  // the share itself
  // Attributes of other programs are none of ours.
  ::setxattr(f.t.path("share/src/a.txt").c_str(), "user.other", "o", 1, 0);
  using Props = std::vector<std::pair<std::string, std::string>>;
  // Only props written through the manager come back: the removed size is gone and user.other is
  // not reported.
  EXPECT_EQ(*f.fm->ReadProps("src/a.txt"), (Props{{"urn:x colour", "<x:colour xmlns:x=\"urn:x\">blue</x:colour>"}}));
  EXPECT_EQ(*f.fm->ReadProps(""), (Props{{"urn:x root", "r"}}));

  // A deep copy carries the props along to the copied file.
  ASSERT_TRUE(f.fm->Copy("src", "copy", true, 1 << 20));
  EXPECT_EQ(*f.fm->ReadProps("copy/a.txt"), (Props{{"urn:x colour", "<x:colour xmlns:x=\"urn:x\">blue</x:colour>"}}));

  // Through a link nothing is read or written, outside least of all.
  EXPECT_EQ(KindOf(f.fm->WriteProp("secret-link", "urn:x k", "v").error()), ErrorKind::Loop);
  EXPECT_EQ(KindOf(f.fm->ReadProps("src/out/secret").error()), ErrorKind::Loop);
  char buf[8];
  // Reads the outside file directly to show that nothing was stored there under that key.
  EXPECT_LT(::getxattr(f.t.path("outside/secret").c_str(), "user.pelmor.urn:x k", buf, sizeof buf), 0);
  // A key too long for the file system is refused as lack of room, not dropped.
  auto longKey = f.fm->WriteProp("src/a.txt", std::string(300, 'k'), "v");
  ASSERT_FALSE(longKey);
  EXPECT_EQ(longKey.error().kind(), ErrorKind::NoSpace);
}

}  // namespace
}  // namespace pelmor::fileops
