/*
 * Tests folder listings. ListFilesAt returns FileInfo records sorted by raw bytes, with links and
 * dot-entries left out. VisitFilesAt hands each kept entry's name and stat to a callback.
 * EncodeFileInfoList, EncodeFileInfo and FileInfoListWriter turn these into JSON. ListingTest
 * gives each test an empty share beside an outside folder. FileInfoJsonTest also pins TZ so that
 * times print at a fixed +08:00, and the last checks show that writing straight from stats gives
 * the same bytes as encoding the records.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

std::vector<std::string> Names(const std::vector<FileInfo>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.Name);
  return out;
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("share");
    t.Dir("outside");
    fm = NewFileManager(t.path("share"));
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

TEST_F(ListingTest, SortsByBytesAndLeavesOutLinksAndHiddenEntries) {
  t.Dir("share/dir");
  for (const char* f : {"b.txt", "B.txt", "a.txt", "\xc3\xa9t\xc3\xa9.txt", "Z", "old..notes.txt", "back\\slash",
                        ".env", "dir/.keep"})
    t.File(std::string("share/") + f, "x");
  t.Dir("share/.git");
  // Links to a file, to a folder and to outside: none of them is listed.
  t.Link("a.txt", "share/link-to-file");
  t.Link("dir", "share/link-to-dir");
  t.Link(t.path("outside"), "share/out");
  t.Fifo("share/pipe");

  // Uppercase ASCII sorts before lowercase, and bytes above 0x7f sort last. .env and .git are left
  // out.
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // Names the rules refuse are still listed; a named pipe counts as a file.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"B.txt", "Z", "a.txt", "b.txt", "back\\slash", "dir",
                                                    "old..notes.txt", "pipe", "\xc3\xa9t\xc3\xa9.txt"}));
  // Only dir is a folder; the pipe is reported as a file.
  for (const auto& f : *list) EXPECT_EQ(f.IsDir, f.Name == "dir") << f.Name;
}

TEST_F(ListingTest, EmptyResultsAreEmptyLists) {
  t.Dir("share/empty");
  t.Dir("share/masked");
  t.File("share/masked/.hidden");
  // masked holds only a hidden file and a link, both left out, so it lists as empty just like a
  // truly empty folder.
  t.Link("../..", "share/masked/up");
  for (const char* dir : {"empty", "masked"}) {
    auto list = fm->ListFilesAt(dir);
    ASSERT_TRUE(list.has_value()) << dir;
    EXPECT_TRUE(list->empty()) << dir;
    // An empty list encodes as [].
    EXPECT_EQ(EncodeFileInfoList(*list), "[]");
  }
}

TEST_F(ListingTest, SubfolderEntriesCarryTheirOwnStatus) {
  t.Dir("share/sub/inner");
  t.File("share/sub/data.bin", std::string(1234, 'x'));
  auto list = fm->ListFilesAt("sub");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "data.bin");
  EXPECT_EQ((*list)[0].Size, 1234);
  EXPECT_EQ((*list)[1].Name, "inner");
  EXPECT_TRUE((*list)[1].IsDir);
  EXPECT_GT((*list)[1].Size, 0);  // the folder entry's own size
}

// A folder large enough that the status of its later entries is read on a
// second thread: every entry keeps its own size, time and type, in order,
// with links and hidden entries left out wherever they fall.
TEST_F(ListingTest, LargeFolderEntriesKeepTheirOwnStatus) {
  t.Dir("share/big");
  struct Want {
    std::string name;
    int64_t size;
    bool dir;
    time_t sec;
  };
  std::vector<Want> want;
  constexpr int kEntries = 6000;
  for (int k = 0; k < kEntries; ++k) {
    // 7919 is prime and does not divide 6000, so i takes every value from 0 to 5999 exactly once,
    // out of order. For example, k = 1 gives 1919 and k = 2 gives 3838.
    const int i = k * 7919 % kEntries;  // created out of order
    // The fixed six digits make byte order follow i, and the 0 to 4 appended x's vary the name
    // length.
    const std::string name = "e" + std::to_string(100000 + i) + std::string(static_cast<size_t>(i % 5), 'x');
    const std::string rel = "share/big/" + name;
    // By i mod 10: 0 is hidden, 1 is a link back to big itself, 2 is a folder, and the rest are
    // files of i mod 13 bytes.
    switch (i % 10) {
      case 0: t.File("share/big/." + name, "hidden"); break;
      case 1: t.Link("../big", rel); break;
      case 2:
        t.Dir(rel);
        // The nanoseconds are i as well. For i = 12 the time is 1600000012 s and 12 ns.
        t.SetModified(rel, 1'600'000'000 + i, i);
        want.push_back({name, -1, true, 1'600'000'000 + i});
        break;
      default:
        t.File(rel, std::string(static_cast<size_t>(i % 13), 'a'));
        t.SetModified(rel, 1'600'000'000 + i, i);
        want.push_back({name, i % 13, false, 1'600'000'000 + i});
    }
  }
  std::sort(want.begin(), want.end(), [](const Want& a, const Want& b) { return a.name < b.name; });

  auto list = fm->ListFilesAt("big");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const FileInfo& got = (*list)[k];
    ASSERT_EQ(got.Name, want[k].name) << k;
    EXPECT_EQ(got.IsDir, want[k].dir) << got.Name;
    // A folder's size depends on the file system, so size is checked only for files.
    if (!want[k].dir) EXPECT_EQ(got.Size, want[k].size) << got.Name;
    const auto since = got.Modified.time_since_epoch();
    // The expected count is the seconds times 10^9 plus i, where i is recovered as sec minus
    // 1600000000.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count(),
              static_cast<int64_t>(want[k].sec) * 1'000'000'000 + (want[k].sec - 1'600'000'000))
        << got.Name;
  }
}

TEST_F(ListingTest, RefusedPathsAndReadFailures) {
  t.File("share/plain.txt", "x");
  t.Dir("outside/deep");
  t.Link(t.path("outside"), "share/out");
  t.File("share/old..notes.txt");
  const std::string share = t.path("share");
  // A leading or trailing slash is a format error. Read failures name the step that failed: open
  // for a missing name or a file on the way, and readdirent when the name opens but is a file.
  const std::pair<const char*, std::string> cases[] = {
      {"sub/", "invalid path format"},
      {"/sub", "invalid path format"},
      {"sub/.git", "hidden files not allowed"},
      {"a/../..", "filename contains '..'"},
      {"old..notes.txt", "filename contains '..'"},
      {"out", "symlink not allowed"},
      {"out/deep", "symlink not allowed"},
      {"missing", "read directory: open " + share + "/missing: no such file or directory"},
      {"plain.txt", "read directory: readdirent " + share + "/plain.txt: not a directory"},
      {"plain.txt/x", "read directory: open " + share + "/plain.txt/x: not a directory"},
  };
  for (const auto& [dir, text] : cases) {
    auto list = fm->ListFilesAt(dir);
    ASSERT_FALSE(list.has_value()) << dir;
    EXPECT_EQ(list.error().message(), text);
  }
  EXPECT_TRUE(fm->ListFilesAt("missing").error().IsNotFound());
  EXPECT_TRUE(fm->ListFilesAt("out").error().Is(ErrSymlinkNotAllowed));

  // A shared folder that does not exist fails on opening the root itself.
  fm->SetSharedDir(t.path("gone"));
  EXPECT_EQ(fm->ListFilesAt("").error().message(),
            "read directory: open " + t.path("gone") + ": no such file or directory");
}

// Entries written to JSON: key order, is_dir only for folders, the escapes
// and the replacement of bytes that are not UTF-8.
class FileInfoJsonTest : public ListingTest {
 protected:
  void SetUp() override {
    ListingTest::SetUp();
    oldTz_ = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "UTC-8", 1);  // a fixed +08:00 zone without a zone database
    tzset();
  }
  void TearDown() override {
    setenv("TZ", oldTz_.c_str(), 1);
    tzset();
  }
  std::string oldTz_;
};

TEST_F(FileInfoJsonTest, ListingAsJson) {
  t.File("share/<a&b>.txt", "hello");
  t.File(std::string("share/bad\xff\xfe.txt"), "");
  t.Dir("share/folder");
  t.SetModified("share/<a&b>.txt", 1700000000, 120000000);
  t.SetModified("share/bad\xff\xfe.txt", 1700000000, 0);
  t.SetModified("share/folder", 1700000000, 1);
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(EncodeFileInfoList(*list),
            "[{\"name\":\"\\u003ca\\u0026b\\u003e.txt\",\"size\":5,\"modified\":\"2023-11-15T06:13:20.12+08:00\"},"
            "{\"name\":\"bad\xef\xbf\xbd\xef\xbf\xbd.txt\",\"size\":0,\"modified\":\"2023-11-15T06:13:20+08:00\"},"
            "{\"name\":\"folder\",\"size\":" +
                std::to_string((*list)[2].Size) +
                ",\"modified\":\"2023-11-15T06:13:20.000000001+08:00\",\"is_dir\":true}]");
}

// The answer to a listing is written entry by entry straight from each
// status, the records form from FileInfo: both give the same bytes, in a
// small folder and in one large enough to have a helper read statuses.
TEST_F(FileInfoJsonTest, WrittenListingMatchesTheRecords) {
  t.File("share/<a&b>.txt", "hello");
  t.File(std::string("share/bad\xff\xfe \xe2\x80\xa8.txt"), "");
  // A 200-byte name and a 70000-byte file give longer names and numbers to encode.
  t.File("share/" + std::string(200, 'n'), std::string(70000, 'x'));
  t.Dir("share/folder");
  t.SetModified("share/<a&b>.txt", 1700000000, 120000000);
  // One day before the epoch with 999999999 ns, so both writers must agree on a negative time.
  t.SetModified("share/folder", -86400, 999999999);
  t.Dir("share/big");
  for (int i = 0; i < 3000; ++i) {
    // 3001 is prime, so i*7 mod 3001 differs for every i. Every third entry has zero nanoseconds
    // and the rest whole microseconds, which mixes fraction lengths.
    const std::string rel = "share/big/n" + std::to_string(i * 7 % 3001) + std::string(static_cast<size_t>(i % 9), 'q');
    if (i % 50 == 0) t.Dir(rel);
    else t.File(rel, std::string(static_cast<size_t>(i % 4), 'z'));
    t.SetModified(rel, 1600000000 + i / 100, i % 3 == 0 ? 0 : i * 1000);
  }
  for (const char* dir : {"", "big", "folder"}) {
    std::string written;
    FileInfoListWriter list(written);
    // Add appends one record per visited entry and Finish closes the array. The result must equal
    // the encoded records byte for byte, including for the empty folder.
    ASSERT_TRUE(fm->VisitFilesAt(dir, [&](std::string_view name, const struct stat& st) { list.Add(name, st); }));
    list.Finish();
    auto records = fm->ListFilesAt(dir);
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(written, EncodeFileInfoList(*records)) << dir;
  }
}

TEST_F(FileInfoJsonTest, OneRecordInDeclarationOrder) {
  // The fields go in order Name, Size, Modified, IsDir. Time 0 shows as 08:00 under the fixture's
  // zone.
  FileInfo info{"n", 7, std::chrono::system_clock::time_point(std::chrono::seconds(0)), false};
  EXPECT_EQ(EncodeFileInfo(info), R"({"name":"n","size":7,"modified":"1970-01-01T08:00:00+08:00"})");
  info.IsDir = true;
  // is_dir appears, last, only when IsDir is true.
  EXPECT_EQ(EncodeFileInfo(info), R"({"name":"n","size":7,"modified":"1970-01-01T08:00:00+08:00","is_dir":true})");
}

}  // namespace
}  // namespace pelmor::fileops
