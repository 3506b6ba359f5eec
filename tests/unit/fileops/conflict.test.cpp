/*
 * Tests how FileManager chooses a target when a save meets an existing entry. resolveConflict
 * turns a share-relative name and a policy (overwrite, error or rename) into an absolute path
 * below the share, or into an error, and SaveFile writes to that result. Rename inserts " (n)"
 * before the last extension, tries n from 1 upward and gives up after 999. Symbolic links at the
 * target or at a rename candidate are refused.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::FromString;
using testing::TempShare;

class ConflictTest : public ::testing::Test {
 protected:
  // Every test starts from the same share: existing files with and without extensions, a nested
  // copy of notes.txt and a non-empty folder.
  void SetUp() override {
    t.Dir("share/sub");
    t.File("share/notes.txt", "old");
    t.File("share/archive.tar.gz", "old");
    t.File("share/README", "old");
    t.File("share/sub/notes.txt", "old");
    t.Dir("share/folder");
    t.File("share/folder/keep", "k");
    fm = NewFileManager(t.path("share"));
  }
  // Returns the saved name, or the error text prefixed with "error: ", so both outcomes compare as
  // one string. The size limit is 1 MiB.
  std::string Save(const std::string& name, const std::string& policy, const std::string& data = "new") {
    auto r = fm->SaveFile(name, FromString(data), 1 << 20, policy);
    return r ? r->Name : "error: " + r.error().message();
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

TEST_F(ConflictTest, TargetByPolicy) {
  const std::string share = t.path("share/");
  struct Case {
    const char* name;
    const char* policy;
    std::string want;  // a path below the share, or the error text
  };
  const Case cases[] = {
      // A free name is taken as it is; the policy is not even looked at.
      {"fresh.txt", "rename", share + "fresh.txt"},
      {"fresh.txt", "no-such-policy", share + "fresh.txt"},
      {"notes.txt", "overwrite", share + "notes.txt"},
      {"notes.txt", "error", "file already exists"},
      {"notes.txt", "Rename", "unknown conflict policy: Rename"},
      {"notes.txt", "rename", share + "notes (1).txt"},
      {"archive.tar.gz", "rename", share + "archive.tar (1).gz"},
      {"README", "rename", share + "README (1)"},
      {"sub/notes.txt", "rename", share + "sub/notes (1).txt"},
      {"folder", "rename", share + "folder (1)"},
      {".env", "rename", "hidden files not allowed"},
  };
  // Policy names match exactly, so "Rename" is unknown. For archive.tar.gz only the last extension
  // .gz is split off, a name without an extension gets the suffix at its end, and a leading dot is
  // refused as a hidden file before any policy applies.
  for (const auto& c : cases) {
    auto r = fm->resolveConflict(c.name, c.policy);
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name << " / " << c.policy;
  }
  // The error carries the ErrFileExists kind, not just its text.
  EXPECT_TRUE(fm->resolveConflict("notes.txt", "error").error().Is(ErrFileExists));
}

// Each save takes the lowest free number. After notes (1).txt is deleted the next rename reuses 1
// and the one after continues at 4; the original file is never touched.
TEST_F(ConflictTest, RenameTakesTheFirstFreeNumber) {
  EXPECT_EQ(Save("notes.txt", "rename"), "notes (1).txt");
  EXPECT_EQ(Save("notes.txt", "rename"), "notes (2).txt");
  EXPECT_EQ(Save("notes.txt", "rename"), "notes (3).txt");
  ASSERT_TRUE(fm->DeleteFile("notes (1).txt").has_value());
  EXPECT_EQ(Save("notes.txt", "rename"), "notes (1).txt");
  EXPECT_EQ(Save("notes.txt", "rename"), "notes (4).txt");
  EXPECT_EQ(t.Read("share/notes.txt"), "old");
}

// With numbers 1 to 999 all taken resolveConflict fails. Freeing 999 makes it the answer, showing
// that 999 itself is tried.
TEST_F(ConflictTest, RenameGivesUpAfter999) {
  for (int n = 1; n <= 999; ++n) t.File("share/notes (" + std::to_string(n) + ").txt");
  auto r = fm->resolveConflict("notes.txt", "rename");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "too many conflicts");
  std::remove(t.path("share/notes (999).txt").c_str());
  EXPECT_EQ(fm->resolveConflict("notes.txt", "rename").value_or(""), t.path("share/notes (999).txt"));
}

// linked.txt is a link at the target name, and taken (1).txt is a dangling link at the first
// rename candidate. Every case must fail with ErrSymlinkNotAllowed rather than follow the link or
// move on to the next number.
TEST_F(ConflictTest, LinksUnderTargetOrCandidateAreRefused) {
  t.Link("notes.txt", "share/linked.txt");
  t.File("share/taken.txt");
  t.Link("nowhere", "share/taken (1).txt");
  for (auto [name, policy] : {std::pair{"linked.txt", "overwrite"}, {"linked.txt", "rename"}, {"taken.txt", "rename"}}) {
    auto r = fm->resolveConflict(name, policy);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrSymlinkNotAllowed)) << name << ": " << r.error().message();
  }
}

TEST_F(ConflictTest, SavesUnderEachPolicy) {
  // "error": nothing is written at all.
  auto refused = fm->SaveFile("notes.txt", FromString("new"), 100, "error");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrFileExists));
  EXPECT_EQ(t.Read("share/notes.txt"), "old");

  // "overwrite": replaced in place.
  EXPECT_EQ(Save("notes.txt", "overwrite", "replaced"), "notes.txt");
  EXPECT_EQ(t.Read("share/notes.txt"), "replaced");

  // "overwrite" onto a folder: the rename fails and the folder stays.
  const std::string folder = t.path("share/folder");
  EXPECT_EQ(Save("folder", "overwrite"), "error: place file: replace " + folder + ": file exists");
  EXPECT_EQ(t.Entries("share/folder"), std::vector<std::string>{"keep"});

  // An unknown policy only matters once a name is taken.
  EXPECT_EQ(Save("other.txt", "whatever"), "other.txt");
  EXPECT_EQ(Save("other.txt", "whatever"), "error: unknown conflict policy: whatever");

  // The final listing shows the refused and failed saves left nothing extra in the share.
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"README", "archive.tar.gz", "folder", "notes.txt",
                                                          "other.txt", "sub"}));
}

}  // namespace
}  // namespace pelmor::fileops
