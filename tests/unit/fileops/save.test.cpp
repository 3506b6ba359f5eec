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
      ASSERT_TRUE(fm->DeleteFile("f.bin").has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "file too large");
      EXPECT_TRUE(t.Entries("share").empty());
    }
    // The source is never read past the byte that proves it too large.
    EXPECT_LE(consumed, static_cast<size_t>(c.limit) + 1);
  }
}

TEST_F(SaveTest, FailuresLeaveNothingBehind) {
  t.File("share/keep.txt", "kept");
  t.File("share/busy.txt.tmp", "someone else's");
  int calls = 0;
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
  };
  const Case cases[] = {
      {"keep.txt", breaks, "write file: connection reset"},
      {"busy.txt", FromString("new"), "create temp file: open " + share + "/busy.txt.tmp: file exists"},
      {"nosub/x.txt", FromString("new"), "create temp file: open " + share + "/nosub/x.txt.tmp: no such file or directory"},
      {"keep.txt/x", FromString("new"), "create temp file: open " + share + "/keep.txt/x.tmp: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = fm->SaveFile(c.name, c.source, 100, "overwrite");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"busy.txt.tmp", "keep.txt"}));
  EXPECT_EQ(t.Read("share/keep.txt"), "kept");
  EXPECT_EQ(t.Read("share/busy.txt.tmp"), "someone else's");
}

TEST_F(SaveTest, FailedProbeAtTheLimitStillStores) {
  bool gave = false;
  ReadFn source = [&](std::span<char> buf) -> Result<size_t> {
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
  EXPECT_EQ(r->Modified.time_since_epoch(),
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(SaveTest, PendingSaveIsVisibleUntilCommitted) {
  t.File("share/doc.txt", "old");
  auto begun = fm->BeginSave("doc.txt", 10, "overwrite");
  ASSERT_TRUE(begun.has_value()) << begun.error().message();
  auto& save = **begun;
  EXPECT_EQ(save.TempPath(), t.path("share/doc.txt.tmp"));
  ASSERT_TRUE(save.Write("new ").has_value());
  ASSERT_TRUE(save.Write("text").has_value());
  // The temporary file is an ordinary entry meanwhile; the target is untouched.
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "doc.txt.tmp");
  EXPECT_EQ((*list)[1].Size, 8);
  EXPECT_EQ(t.Read("share/doc.txt"), "old");
  // A second save of the same target cannot share the temporary file.
  auto second = fm->BeginSave("doc.txt", 10, "overwrite");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "create temp file: open " + t.path("share/doc.txt.tmp") + ": file exists");

  auto info = save.Commit();
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 8);
  EXPECT_EQ(t.Read("share/doc.txt"), "new text");
  EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"doc.txt"});
}

TEST_F(SaveTest, PendingSaveFailsAtTheLimitAndCleansUp) {
  t.File("share/doc.txt", "old");
  {
    auto save = *fm->BeginSave("doc.txt", 5, "overwrite");
    ASSERT_TRUE(save->Write("12345").has_value());
    auto over = save->Write("6");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "file too large");
    EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"doc.txt"});  // gone at once
    EXPECT_EQ(save->Write("7").error().message(), "file too large");
    EXPECT_EQ(save->Commit().error().message(), "file too large");
  }
  {
    // Dropped without a commit, as when the rest of the body turns out malformed.
    auto save = *fm->BeginSave("doc.txt", 5, "overwrite");
    ASSERT_TRUE(save->Write("new").has_value());
  }
  EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(t.Read("share/doc.txt"), "old");
}

TEST_F(SaveTest, ChecksComeInOrderBeforeAnythingIsCreated) {
  t.File("share/taken.txt");
  const std::pair<const char*, const char*> cases[] = {
      {".env", "hidden files not allowed"},                // name rules before the policy
      {"a\\b", "filename contains backslash"},
      {"taken.txt", "unknown conflict policy: bogus"},
  };
  for (auto [name, text] : cases) {
    auto r = fm->BeginSave(name, 10, "bogus");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(t.Entries("share"), std::vector<std::string>{"taken.txt"});
}

}  // namespace
}  // namespace pelmor::fileops
