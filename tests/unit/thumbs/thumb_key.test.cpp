/*
 * Tests ThumbKey, which names a thumbnail by device, inode, size, modification time in nanoseconds
 * and side. Every field changes both the file name and the ETag, Of fills the key from a stat
 * result, and FromFileName accepts only exact names that FileName produced.
 */
#include "thumbs/thumb_key.h"

#include <gtest/gtest.h>

namespace pelmor::thumbs {
namespace {

// Fields in the order dev, ino, size, mtimeNs, side, matching the braced key built in the Of test.
ThumbKey Base() { return ThumbKey{0x801, 123456, 4096, 1'700'000'000'123'456'789, 256}; }

TEST(ThumbKey, EveryFieldChangesTheNameAndTheTag) {
  struct Case {
    const char* what;
    void (*change)(ThumbKey&);
  } cases[] = {
      {"device", [](ThumbKey& k) { k.dev++; }},
      {"inode", [](ThumbKey& k) { k.ino++; }},
      {"size", [](ThumbKey& k) { k.size++; }},
      {"mtime by one nanosecond", [](ThumbKey& k) { k.mtimeNs++; }},
      {"side", [](ThumbKey& k) { k.side = 512; }},
  };
  const ThumbKey base = Base();
  for (const auto& c : cases) {
    ThumbKey k = base;
    c.change(k);
    EXPECT_NE(k.FileName(), base.FileName()) << c.what;
    EXPECT_NE(k.ETag(), base.ETag()) << c.what;
  }
}

TEST(ThumbKey, OfTakesTheStatusFields) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = 9;
  st.st_size = 11;
  st.st_mtim = {3, 5};
  // Seconds and nanoseconds fold into one count: 3 s and 5 ns give 3'000'000'005.
  EXPECT_EQ(ThumbKey::Of(st, 128), (ThumbKey{7, 9, 11, 3'000'000'005, 128}));
}

TEST(ThumbKey, NameRoundTripsAndOtherNamesAreNotKeys) {
  const ThumbKey k = Base();
  ASSERT_EQ(ThumbKey::FromFileName(k.FileName()), k);
  EXPECT_EQ(k.ETag().front(), '"');
  EXPECT_EQ(k.ETag().back(), '"');

  const std::string name = k.FileName();
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every near miss must fail: another name, a temporary, the name with its last 5 characters cut,
  // with its first cut, upper-cased, and with the 3 characters before the last 5 replaced by "-1"
  // or by "000".
  for (std::string other : {std::string("notes.webp"), name + ".tmp-abc123", name.substr(0, name.size() - 5),
                            name.substr(1), upper, name.substr(0, name.size() - 8) + "-1.webp",
                            std::string(name).replace(name.size() - 8, 3, "000")}) {
    EXPECT_FALSE(ThumbKey::FromFileName(other)) << other;
  }
}

}  // namespace
}  // namespace pelmor::thumbs
