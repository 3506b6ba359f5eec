#include "fileops/folder_names.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// The names a folder of these entries is read and sorted into.
std::vector<std::string> ReadSorted(const TempShare& t, const std::vector<std::string>& files) {
  t.Dir("d");
  for (const auto& f : files) t.File("d/" + f);
  UniqueFd fd(::open(t.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FolderNames names;
  EXPECT_EQ(names.Read(fd.get()), 0);
  names.Sort();
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    out.emplace_back(names.Name(i));
    EXPECT_EQ(std::string(names.CName(i)), out.back());  // NUL right after the name
  }
  return out;
}

std::vector<std::string> ByteOrder(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The sort compares a number made of the bytes after the prefix all names
// share, and only past it the rest: each row is a folder where a slip at
// that seam would misorder names.
TEST(FolderNamesTest, SortsInByteOrder) {
  const std::vector<std::vector<std::string>> folders = {
      {"b", "ab", "a", "abc"},                              // a name that begins another
      {"only"},                                             // one name: nothing shared to skip
      {"IMG_000010.jpg", "IMG_00001.jpg", "IMG_000002.jpg", "IMG_00000.jpg"},  // long shared prefix
      {"pre-12345678B", "pre-12345678", "pre-0", "pre-12345678A", "pre-123456789"},  // differ past the key
      {"abcdefgh", "abcdefg", "abcdefghi", "abcdefgi"},     // the shared prefix is a whole name
      {"same-length-2", "same-length-10", "same-length-1"},
      {"\xc3\xa9t\xc3\xa9", "zed", "Zed", "\xff\xfe", "e\xcc\x81", "~"},  // bytes above 0x7f sort last
  };
  for (const auto& files : folders) {
    TempShare t;
    EXPECT_EQ(ReadSorted(t, files), ByteOrder(files)) << files.front();
  }

  // Many names over a few letters: long runs of equal keys and names that
  // end inside, at and past the key.
  std::mt19937 rng(7);
  std::vector<std::string> files;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "shared-";
    const int len = 1 + static_cast<int>(rng() % 14);
    for (int k = 0; k < len; ++k) name.push_back("ab\xc3"[rng() % 3]);
    files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  TempShare t;
  EXPECT_EQ(ReadSorted(t, files), files);
}

// Many entries take several directory reads; none is lost or repeated at a
// seam between them, and hidden entries are left out.
TEST(FolderNamesTest, ReadsLargeFoldersWhole) {
  TempShare t;
  t.Dir("d");
  std::vector<std::string> want;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = "entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'n');
    if (i % 100 == 0) {
      t.File("d/." + name);
    } else {
      t.File("d/" + name);
      want.push_back(name);
    }
  }
  UniqueFd fd(::open(t.path("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FolderNames names;
  ASSERT_EQ(names.Read(fd.get()), 0);
  names.Sort();
  std::vector<std::string> got;
  for (size_t i = 0; i < names.size(); ++i) got.emplace_back(names.Name(i));
  EXPECT_EQ(got, ByteOrder(want));

  UniqueFd notDir(::open(t.path("d/entry-2nn").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(names.Read(notDir.get()), ENOTDIR);
}

}  // namespace
}  // namespace pelmor::fileops
