// MakeDir, Move and RemoveAll: each error kind, the conflict policies, links
// in the way, and that a failure leaves the tree as it was.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// The kind a failure reports; a link in the way counts as Loop.
ErrorKind KindOf(const Error& e) { return e.Is(ErrSymlinkNotAllowed) ? ErrorKind::Loop : e.kind(); }

// Every path below the folder with its file contents, links shown as links.
std::vector<std::string> Snapshot(const TempShare& t, const std::string& rel) {
  std::vector<std::string> out;
  const std::string base = t.path(rel);
  for (auto it = std::filesystem::recursive_directory_iterator(base); it != decltype(it)(); ++it) {
    std::string p = it->path().string().substr(base.size());
    if (it->is_symlink()) p += " -> link";
    else if (it->is_regular_file()) p += " = " + t.Read(rel + p);
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MakeDirTest, CreatesParentsAndRefusesWhatItMust) {
  TempShare t;
  t.Dir("share/have");
  t.File("share/file.txt");
  t.Dir("outside");
  t.Link(t.path("outside"), "share/out");
  auto fm = NewFileManager(t.path("share"));

  struct Case {
    std::string name;
    bool ok;
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {"new", true},
      {"a/b/c", true},
      {"have/sub", true},
      {"have", false, ErrorKind::Exists},
      {"file.txt", false, ErrorKind::Exists},
      {"file.txt/x", false, ErrorKind::NotDir},
      {"out/x", false, ErrorKind::Loop},
      {"../x", false, ErrorKind::InvalidName},
      {".hidden", false, ErrorKind::InvalidName},
      {"", false, ErrorKind::InvalidName},
      // The second folder is made, the third name is too long: the second goes again.
      {"have/made/" + std::string(300, 'n'), false, ErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto before = Snapshot(t, "share");
    auto r = fm->MakeDir(c.name);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_TRUE(r->IsDir) << c.name;
      EXPECT_EQ(r->Name, std::filesystem::path(c.name).filename().string());
      EXPECT_TRUE(std::filesystem::is_directory(t.path("share/" + c.name))) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().message();
    EXPECT_EQ(Snapshot(t, "share"), before) << c.name;
  }
  EXPECT_TRUE(t.Entries("outside").empty());
}

TEST(MoveTest, PoliciesErrorsAndLinks) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* policy;
    const char* final;  // the name the entry ends under, nullptr for a failure
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {"plain rename", "a.txt", "c.txt", "rename", "c.txt"},
      {"into a folder", "a.txt", "dir2/a.txt", "error", "dir2/a.txt"},
      {"folder into folder", "dir", "dir2/dir", "error", "dir2/dir"},
      {"taken, rename", "a.txt", "b.txt", "rename", "b (1).txt"},
      {"taken folder, rename", "dir", "dir2", "rename", "dir2 (1)"},
      {"taken, overwrite", "a.txt", "b.txt", "overwrite", "b.txt"},
      {"taken, error", "a.txt", "b.txt", "error", nullptr, ErrorKind::Exists},
      {"folder never replaced", "a.txt", "dir2", "overwrite", nullptr, ErrorKind::Exists},
      {"folder over folder", "dir", "dir2", "overwrite", nullptr, ErrorKind::Exists},
      {"folder over file", "dir", "b.txt", "overwrite", nullptr, ErrorKind::Exists},
      {"onto itself", "dir", "dir", "rename", nullptr, ErrorKind::IntoItself},
      {"into itself", "dir", "dir/sub/dir", "rename", nullptr, ErrorKind::IntoItself},
      {"missing source", "nothing", "x", "rename", nullptr, ErrorKind::NotFound},
      {"missing target folder", "a.txt", "nodir/a.txt", "rename", nullptr, ErrorKind::NotFound},
      {"target below a file", "a.txt", "b.txt/a.txt", "rename", nullptr, ErrorKind::NotDir},
      {"link on the target path", "a.txt", "out/a.txt", "rename", nullptr, ErrorKind::Loop},
      {"link as source", "alias", "x", "rename", nullptr, ErrorKind::Loop},
      {"link as target", "a.txt", "alias", "overwrite", nullptr, ErrorKind::Loop},
      {"traversal", "a.txt", "../a.txt", "rename", nullptr, ErrorKind::InvalidName},
      {"hidden target", "a.txt", ".a.txt", "rename", nullptr, ErrorKind::InvalidName},
  };
  for (const auto& c : cases) {
    TempShare t;
    t.Dir("share/dir/sub");
    t.File("share/a.txt", "A");
    t.File("share/b.txt", "B");
    t.File("share/dir/inner.txt", "I");
    t.Dir("share/dir2");
    t.Dir("outside");
    t.Link(t.path("outside"), "share/out");
    t.Link("b.txt", "share/alias");
    auto fm = NewFileManager(t.path("share"));
    const auto before = Snapshot(t, "share");
    auto r = fm->Move(c.from, c.to, c.policy);
    if (c.final == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().message();
      EXPECT_EQ(Snapshot(t, "share"), before) << c.name;
      EXPECT_TRUE(t.Entries("outside").empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Name, std::filesystem::path(c.final).filename().string()) << c.name;
    EXPECT_FALSE(t.Exists(std::string("share/") + c.from)) << c.name;
    const std::string moved = std::string("share/") + c.final;
    EXPECT_EQ(std::string(c.from) == "a.txt" ? t.Read(moved) : t.Read(moved + "/inner.txt"),
              std::string(c.from) == "a.txt" ? "A" : "I")
        << c.name;
    if (std::string(c.final) == "b (1).txt") EXPECT_EQ(t.Read("share/b.txt"), "B");
  }
}

TEST(RemoveAllTest, RemovesTreeAndLinksButNothingTheyPointAt) {
  TempShare t;
  t.Dir("share/tree/a/b/c");
  t.File("share/tree/a/b/c/deep.txt", "x");
  t.File("share/tree/top.txt", "y");
  t.File("share/tree/.hidden", "h");
  t.Dir("share/tree/empty");
  t.Dir("outside");
  t.File("outside/victim", "v");
  t.Link(t.path("outside"), "share/tree/a/to-outside");
  t.Link(t.path("outside/victim"), "share/tree/to-victim");
  t.Link(t.path("outside"), "share/out");
  t.File("share/single.txt");
  auto fm = NewFileManager(t.path("share"));

  struct Case {
    const char* name;
    bool ok;
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {"tree", true},
      {"single.txt", true},
      {"tree", false, ErrorKind::NotFound},
      {"out", false, ErrorKind::Loop},
      {"out/victim", false, ErrorKind::Loop},
      {"", false, ErrorKind::InvalidName},
  };
  for (const auto& c : cases) {
    auto r = fm->RemoveAll(c.name);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_FALSE(t.Exists(std::string("share/") + c.name));
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(KindOf(r.error()), c.kind) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"out"}));
  EXPECT_EQ(t.Read("outside/victim"), "v");
}

TEST(RemoveAllTest, AFailureMidwaySaysHowFarItGot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only folder";
  TempShare t;
  t.Dir("share/tree/locked");
  t.File("share/tree/a.txt");
  t.File("share/tree/locked/z.txt");
  ::chmod(t.path("share/tree/locked").c_str(), 0555);
  auto fm = NewFileManager(t.path("share"));
  auto r = fm->RemoveAll("tree");
  ::chmod(t.path("share/tree/locked").c_str(), 0755);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Permission);
  EXPECT_NE(r.error().message().find("entries removed"), std::string::npos) << r.error().message();
  EXPECT_TRUE(t.Exists("share/tree/locked/z.txt"));
}

}  // namespace
}  // namespace pelmor::fileops
