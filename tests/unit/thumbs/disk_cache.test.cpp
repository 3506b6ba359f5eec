/*
 * Tests a byte-budgeted thumbnail cache on disk. Put stores bytes under a ThumbKey's file name,
 * Get reads them back and marks them recent, and the least recently used entries are dropped to
 * stay within the budget. Open rebuilds that order from the files' modification times, removes
 * half-written temporaries and trims to the budget, leaving files that are not key names alone.
 * DefaultCacheDir chooses the folder from the XDG cache and home values.
 */
#include "thumbs/disk_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "unit/thumbs/temp_dir.h"

namespace pelmor::thumbs {
namespace {

using testing::TempDir;

// Keys differ only in inode, so each entry gets its own file name; every value is 40 bytes to keep
// the budget arithmetic plain.
ThumbKey Key(uint64_t ino) { return ThumbKey{1, ino, 10, 20, 256}; }
std::string Bytes(char c) { return std::string(40, c); }

// Sets both access and modification time to sec, so a reopened cache sees this entry at a chosen
// age.
void SetMtime(const std::string& path, time_t sec) {
  struct timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DiskCache, KeepsTheBudgetByDroppingTheLeastRecentlyUsed) {
  TempDir dir;
  // The nested folder does not exist beforehand; Open makes it, as the later listing of "a/b"
  // shows.
  auto cache = DiskCache::Open(dir / "a/b", 100);  // room for two 40-byte entries
  ASSERT_TRUE(cache) << cache.error().message();
  DiskCache& c = **cache;

  ASSERT_TRUE(c.Put(Key(1), Bytes('1')));
  ASSERT_TRUE(c.Put(Key(2), Bytes('2')));
  ASSERT_EQ(c.Get(Key(1)), Bytes('1'));  // 1 is now the more recent
  // A third 40-byte entry would make 120 of 100 bytes, so the least recent, key 2, is dropped,
  // leaving 80.
  ASSERT_TRUE(c.Put(Key(3), Bytes('3')));

  EXPECT_EQ(c.Get(Key(2)), std::nullopt);
  EXPECT_EQ(c.Get(Key(1)), Bytes('1'));
  EXPECT_EQ(c.Get(Key(3)), Bytes('3'));
  EXPECT_EQ(c.TotalBytes(), 80);
  // On disk exactly what is counted, no temporary left behind.
  EXPECT_EQ(dir.Names("a/b"), (std::set<std::string>{Key(1).FileName(), Key(3).FileName()}));

  // Storing one key again replaces it without counting it twice.
  ASSERT_TRUE(c.Put(Key(3), std::string(10, 'x')));
  // 40 for key 1 plus the new 10 for key 3: the old 40 of key 3 is taken off, not kept alongside.
  EXPECT_EQ(c.TotalBytes(), 50);
  EXPECT_EQ(c.Get(Key(3)), std::string(10, 'x'));
}

// A 40-byte entry in a 30-byte budget: Put still reports success, but nothing is kept, in memory
// or on disk.
TEST(DiskCache, AnEntryLargerThanTheBudgetIsNotKept) {
  TempDir dir;
  auto cache = DiskCache::Open(dir.path(), 30);
  ASSERT_TRUE(cache);
  ASSERT_TRUE((*cache)->Put(Key(1), Bytes('1')));
  EXPECT_EQ((*cache)->Get(Key(1)), std::nullopt);
  EXPECT_TRUE(dir.Names().empty());
}

TEST(DiskCache, StartsFromWhatTheFolderHoldsOldestFirst) {
  TempDir dir;
  {
    auto first = DiskCache::Open(dir.path(), 1000);
    ASSERT_TRUE(first);
    // '0' + i gives the characters '1' to '3', so each file's contents match its key.
    for (uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE((*first)->Put(Key(i), Bytes('0' + i)));
  }
  // Key 2 was used last, key 1 before it, key 3 longest ago.
  SetMtime(dir / Key(3).FileName(), 1000);
  SetMtime(dir / Key(1).FileName(), 2000);
  SetMtime(dir / Key(2).FileName(), 3000);
  // A half-written temporary for key 4 must be removed by Open, while the file that is not a key
  // name is kept.
  std::ofstream(dir / (Key(4).FileName() + ".tmp-abcdef")) << "half written";
  std::ofstream(dir / "unrelated.txt") << "left alone";

  // The three 40-byte files need 120 of 100 bytes, so Open drops the oldest by mtime, key 3,
  // leaving 80.
  auto cache = DiskCache::Open(dir.path(), 100);  // two of the three fit
  ASSERT_TRUE(cache);
  DiskCache& c = **cache;
  EXPECT_EQ(c.TotalBytes(), 80);
  EXPECT_EQ(dir.Names(), (std::set<std::string>{Key(1).FileName(), Key(2).FileName(), "unrelated.txt"}));
  // Reading key 2 makes it the most recent, which leaves key 1 as the next to go.
  EXPECT_EQ(c.Get(Key(2)), Bytes('2'));

  // The scanned order holds: key 1 is the least recent and goes next.
  ASSERT_TRUE(c.Put(Key(5), Bytes('5')));
  EXPECT_EQ(c.Get(Key(1)), std::nullopt);
  EXPECT_EQ(c.Get(Key(2)), Bytes('2'));
}

TEST(DiskCache, AFileRemovedBehindItsBackIsAMiss) {
  TempDir dir;
  auto cache = DiskCache::Open(dir.path(), 1000);
  ASSERT_TRUE(cache);
  ASSERT_TRUE((*cache)->Put(Key(1), Bytes('1')));
  // The file is deleted outside the cache; Get then reports a miss and takes its 40 bytes off the
  // total.
  std::filesystem::remove(dir / Key(1).FileName());
  EXPECT_EQ((*cache)->Get(Key(1)), std::nullopt);
  EXPECT_EQ((*cache)->TotalBytes(), 0);
}

// XDG_CACHE_HOME is used only when set, non-empty and absolute; otherwise HOME/.cache is used, and
// with no absolute HOME either the result is empty.
TEST(DefaultCacheDir, PrefersAnAbsoluteXdgCacheHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/x/cache", "/home/u", "/x/cache/pelmor"},
      {nullptr, "/home/u", "/home/u/.cache/pelmor"},
      {"relative", "/home/u", "/home/u/.cache/pelmor"},
      {"", "/home/u", "/home/u/.cache/pelmor"},
      {nullptr, nullptr, ""},
      {nullptr, "relative", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultCacheDir(c.xdg, c.home), c.want) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
}

}  // namespace
}  // namespace pelmor::thumbs
