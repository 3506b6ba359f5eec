/*
 * Tests SaveFile, which stores what a ReadFn source hands out under a size limit and a conflict
 * policy, and the order in which CreatePendingFile checks a name and a policy. Each test starts
 * from an empty share. Failures are checked afterwards through the share's entries, so a refused
 * or broken save must leave nothing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::FromString;
using testing::TempShare;

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("share");
    fm = NewFileManager(t.path("share"));
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

struct LimitCase {
  int64_t limit;
  size_t size;
  size_t chunk;  // bytes the source hands out per read
  bool stored;
};

TEST_F(SaveTest, SizeLimitAdmitsExactlyTheLimit) {
  // The limit admits exactly its own size: 5 bytes pass a limit of 5 and 6 do not, whatever the
  // chunk size. A limit of 0 admits only an empty file.
  const LimitCase cases[] = {
      {0, 0, 1, true},          {0, 1, 1, false},        {5, 4, 1, true},          {5, 5, 1, true},
      {5, 6, 1, false},         {5, 6, 100, false},      {5, 500, 100, false},     {300000, 300000, 70000, true},
      {300000, 300001, 70000, false}, {300000, 300001, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " size " + std::to_string(c.size) + " chunk " +
                 std::to_string(c.chunk));
    const std::string data(c.size, 'd');
    size_t consumed = 0;
    ReadFn inner = FromString(data, c.chunk);
    // The wrapper adds up every successful read, so the test can see how far SaveFile pulled the
    // source.
    ReadFn counting = [&](std::span<char> buf) {
      auto n = inner(buf);
      if (n) consumed += *n;
      return n;
    };
    auto r = fm->SaveFile("f.bin", counting, c.limit, "overwrite");
    if (c.stored) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Size, static_cast<int64_t>(c.size));
      EXPECT_EQ(t.Read("share/f.bin"), data);
      EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"f.bin"});
      // The stored file is deleted so that the next case again starts from an empty share.
      ASSERT_TRUE(fm->DeleteFile("f.bin").has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "file too large");
      EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
      EXPECT_TRUE(t.Entries("share").empty());
    }
    // The source is never read past the byte that proves it too large.
    EXPECT_LE(consumed, static_cast<size_t>(c.limit) + 1);
  }
}

TEST_F(SaveTest, FailuresLeaveNothingBehind) {
  t.File("share/keep.txt", "kept");
  // What an older version used as its temporary name is just a name now.
  t.File("share/busy.txt.tmp", "someone else's");
  int calls = 0;
  // The source hands out one byte on each of its first two calls and fails on the third.
  ReadFn breaks = [&](std::span<char> buf) -> Result<size_t> {
    if (++calls > 2) return Fail("connection reset");
    buf[0] = 'x';
    return size_t{1};
  };
  const std::string share = t.path("share");
  struct Case {
    const char* name;
    ReadFn source;
    std::string error;
    ErrorKind kind;
  };
  // A broken source leaves the error kind Other. A missing folder and a file in the place of a
  // folder give NotFound and NotDir, with the full path and the system's error text in the
  // message.
  const Case cases[] = {
      {"keep.txt", breaks, "write file: connection reset", ErrorKind::Other},
      {"nosub/x.txt", FromString("new"), "open folder: open " + share + "/nosub: no such file or directory",
       ErrorKind::NotFound},
      {"keep.txt/x", FromString("new"), "open folder: open " + share + "/keep.txt: not a directory",
       ErrorKind::NotDir},
  };
  for (const auto& c : cases) {
    auto r = fm->SaveFile(c.name, c.source, 100, "overwrite");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  // The failed overwrite left keep.txt as it was, and busy.txt.tmp is not treated as a temporary.
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"busy.txt.tmp", "keep.txt"}));
  EXPECT_EQ(t.Read("share/keep.txt"), "kept");
  EXPECT_EQ(t.Read("share/busy.txt.tmp"), "someone else's");
  // The "error" policy passes because only busy.txt itself is checked, and it does not exist.
  auto busy = fm->SaveFile("busy.txt", FromString("new"), 100, "error");
  ASSERT_TRUE(busy.has_value()) << busy.error().message();
  EXPECT_EQ(t.Read("share/busy.txt"), "new");
}

TEST_F(SaveTest, FailedProbeAtTheLimitStillStores) {
  bool gave = false;
  ReadFn source = [&](std::span<char> buf) -> Result<size_t> {
    // The source gives exactly the 3 bytes the limit allows and fails on any later read. The save
    // still succeeds, so a failure on the probe past the limit does not spoil a file that fits.
    if (gave) return Fail("read after end");
    gave = true;
    std::fill_n(buf.data(), 3, 'a');
    return size_t{3};
  };
  auto r = fm->SaveFile("a.txt", source, 3, "rename");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(t.Read("share/a.txt"), "aaa");
}

TEST_F(SaveTest, ReturnsWhatWasStored) {
  t.Dir("share/sub");
  auto r = fm->SaveFile("sub/report.pdf", FromString("%PDF-1.7"), 100, "rename");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  struct stat st;
  ASSERT_EQ(::stat(t.path("share/sub/report.pdf").c_str(), &st), 0);
  EXPECT_EQ(r->Name, "report.pdf");
  EXPECT_EQ(r->Size, 8);
  EXPECT_FALSE(r->IsDir);
  // Modified matches the stored file's modification time down to the nanosecond.
  EXPECT_EQ(r->Modified.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The mode expected is 0666 less the process umask, which is read by setting it to 0 and then
  // putting it back.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(SaveTest, ChecksComeInOrderBeforeAnythingIsCreated) {
  t.File("share/taken.txt");
  // Every call passes the unknown policy "bogus", yet the name errors are reported first. Here
  // CreatePendingFile takes a bare name, so "a/b" is refused for its slash. taken.txt passes the
  // name rules, so its refusal names the policy, even though the file exists.
  const std::pair<const char*, const char*> cases[] = {
      {".env", "hidden files not allowed"},                // name rules before the policy
      {"a\\b", "filename contains backslash"},
      {"a/b", "filename contains '/'"},
      {"taken.txt", "unknown conflict policy: bogus"},
  };
  for (auto [name, text] : cases) {
    auto r = fm->CreatePendingFile("", name, 10, "bogus");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), text);
  }
  auto taken = fm->CreatePendingFile("", "taken.txt", 10, "error");
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(taken.error().Is(ErrFileExists));
  // None of the refused calls created anything in the share.
  EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"taken.txt"});
}

}  // namespace
}  // namespace pelmor::fileops
