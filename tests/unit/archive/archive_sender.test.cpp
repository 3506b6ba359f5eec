// The archive's bytes: any range equals the same slice of the whole, CRCs
// come out the same however they were learned, a changed file ends the
// stream, and ZIP64 appears exactly where a size or offset needs it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <utility>

#include "archive/archive_sender.h"
#include "archive/crc_cache.h"
#include "archive/zip_layout.h"
#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::archive {
namespace {

using fileops::testing::TempShare;

// Keeps every byte; file data is read from the descriptor like the socket would.
class MemoryWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  Status Write(std::string_view data) override {
    body.append(data);
    return {};
  }
  Status SendFile(int fd, int64_t offset, int64_t count) override {
    std::string buf(static_cast<size_t>(count), '\0');
    if (::pread(fd, buf.data(), buf.size(), offset) != count) return Fail("short read");
    body += buf;
    return {};
  }
  bool Started() const override { return true; }
  int StatusCode() const override { return 200; }
  int64_t BodyBytes() const override { return static_cast<int64_t>(body.size()); }
  std::string body;

 private:
  http::Headers headers_;
};

std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Fixture {
  TempShare t;
  std::unique_ptr<fileops::FileManager> fm;
  Fixture() {
    t.Dir("share/photos/empty");
    t.Dir("share/photos/b");
    t.File("share/photos/a.bin", Random(300 * 1024, 1));  // above the inline size
    t.File("share/photos/b/small.txt", "hello");
    t.File("share/photos/b/zero");
    t.File("share/photos/.hidden", "no");
    t.Link("a.bin", "share/photos/link");
    fm = fileops::NewFileManager(t.path("share"));
  }
  ZipLayout Layout() const { return ZipLayout(fm->CollectTree("photos", {})->entries); }
};

std::string SendRange(const ZipLayout& layout, const fileops::FileManager& fm, CrcCache& cache, uint64_t from,
                      uint64_t to) {
  MemoryWriter w;
  ArchiveSender s(layout, fm, cache, w);
  auto st = s.Send(from, to);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return w.body;
}

TEST(ArchiveSenderTest, EveryRangeIsTheSliceOfTheWhole) {
  Fixture f;
  const ZipLayout layout = f.Layout();
  std::vector<std::string> names;
  for (const auto& e : layout.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.bin", "b/", "b/small.txt", "b/zero", "empty/"}));

  CrcCache cold;
  const std::string whole = SendRange(layout, *f.fm, cold, 0, layout.TotalSize());
  ASSERT_EQ(whole.size(), layout.TotalSize());
  EXPECT_EQ(whole.substr(whole.size() - 22, 4), std::string("PK\x05\x06", 4));

  // Boundaries of every piece, and one byte either side of each.
  std::vector<uint64_t> cuts = {0, layout.CentralOffset(), layout.EndOffset(), layout.TotalSize()};
  for (size_t i = 0; i < layout.size(); ++i)
    for (uint64_t c : {layout.HeaderOffset(i), layout.DataOffset(i), layout.DescriptorOffset(i), layout.EntryEnd(i),
                       layout.CentralRecordOffset(i), layout.DataOffset(i) + 1000})
      for (int64_t d : {-1, 0, 1}) {
        int64_t v = static_cast<int64_t>(c) + d;
        if (v >= 0 && static_cast<uint64_t>(v) <= layout.TotalSize()) cuts.push_back(static_cast<uint64_t>(v));
      }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (size_t a = 0; a < cuts.size(); a += 3)
    for (size_t b = a + 1; b < cuts.size(); b += 2) {
      CrcCache fresh;  // nothing known: CRCs before the range must be read
      EXPECT_EQ(SendRange(layout, *f.fm, fresh, cuts[a], cuts[b]), whole.substr(cuts[a], cuts[b] - cuts[a]))
          << cuts[a] << "-" << cuts[b];
    }
  // With every CRC cached the data goes by the zero-copy path: same bytes.
  EXPECT_EQ(SendRange(layout, *f.fm, cold, 0, layout.TotalSize()), whole);
}

TEST(ArchiveSenderTest, AFileThatChangedEndsTheStream) {
  struct Case {
    const char* name;
    void (*change)(const TempShare&);
  };
  const Case cases[] = {
      {"grew", [](const TempShare& t) { t.File("share/photos/b/small.txt", "hello, world"); }},
      {"vanished", [](const TempShare& t) { ::unlink(t.path("share/photos/a.bin").c_str()); }},
      {"touched", [](const TempShare& t) { t.SetModified("share/photos/b/small.txt", 1000, 0); }},
      {"became a link", [](const TempShare& t) {
         ::unlink(t.path("share/photos/a.bin").c_str());
         t.Link("b/small.txt", "share/photos/a.bin");
       }},
      // The same file, reached through a link: still refused.
      {"folder on the way became a link", [](const TempShare& t) {
         ::rename(t.path("share/photos/b").c_str(), t.path("share/elsewhere").c_str());
         t.Link("../elsewhere", "share/photos/b");
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    const ZipLayout layout = f.Layout();
    c.change(f.t);
    CrcCache cache;
    MemoryWriter w;
    ArchiveSender s(layout, *f.fm, cache, w);
    EXPECT_FALSE(s.Send(0, layout.TotalSize()).has_value()) << c.name;
    EXPECT_LT(w.body.size(), layout.CentralOffset()) << c.name;
  }
}

// The next file is opened while the one before it is sent; a change made
// to it meanwhile must still end the stream when its turn comes.
TEST(ArchiveSenderTest, AFileChangedWhileTheOneBeforeIsSentEndsTheStream) {
  // Runs `hook` once, as the first of a.bin's data goes out.
  class ChangeDuringData : public MemoryWriter {
   public:
    std::function<void()> hook;
    Status Write(std::string_view data) override {
      if (data.size() >= 64 * 1024) Fire();
      return MemoryWriter::Write(data);
    }
    Status SendFile(int fd, int64_t offset, int64_t count) override {
      Fire();
      return MemoryWriter::SendFile(fd, offset, count);
    }

   private:
    void Fire() {
      if (hook) std::exchange(hook, nullptr)();
    }
  };
  for (bool crcsKnown : {false, true}) {  // a.bin read and written, or sent by sendfile
    Fixture f;
    const ZipLayout layout = f.Layout();
    CrcCache cache;
    if (crcsKnown) SendRange(layout, *f.fm, cache, 0, layout.TotalSize());
    ChangeDuringData w;
    w.hook = [&] { f.t.SetModified("share/photos/b/small.txt", 1000, 0); };
    ArchiveSender s(layout, *f.fm, cache, w);
    EXPECT_FALSE(s.Send(0, layout.TotalSize()).has_value()) << crcsKnown;
    EXPECT_EQ(w.hook, nullptr) << crcsKnown;
    EXPECT_LT(w.body.size(), layout.CentralOffset()) << crcsKnown;
  }
}

// The CRC each file's data descriptor carries, in a whole archive.
uint32_t DescriptorCrc(const std::string& whole, const ZipLayout& layout, size_t i) {
  const std::string d = whole.substr(layout.DescriptorOffset(i), 8);
  EXPECT_EQ(d.substr(0, 4), std::string("PK\x07\x08", 4));
  uint32_t crc = 0;
  for (int b = 3; b >= 0; --b) crc = crc << 8 | static_cast<unsigned char>(d[4 + b]);
  return crc;
}

// Runs `onData` once, as the first file's data goes out.
class HookedWriter : public MemoryWriter {
 public:
  std::function<void()> onData;
  Status Write(std::string_view data) override {
    if (data.size() >= 64 * 1024 && onData) std::exchange(onData, nullptr)();
    return MemoryWriter::Write(data);
  }
};

// On a first run a file's descriptor carries the CRC of the very bytes that
// went out, whatever happened to the file before its turn: a change its
// status cannot tell (same size, same time) still gets the right CRC, and
// one it can tell ends the stream before the file's descriptor.
TEST(ArchiveSenderTest, TheCrcIsThatOfTheBytesSent) {
  const std::string first = Random(300 * 1024, 2), second = Random(200 * 1024, 3), third = Random(100 * 1024, 4);
  const std::string other = Random(200 * 1024, 5);  // second's size, other bytes
  struct Case {
    const char* name;
    // Changes second.bin while first.bin's data goes out.
    void (*change)(const TempShare&, const std::string& other);
    bool completes;
  };
  const Case cases[] = {
      {"unchanged", nullptr, true},
      {"rewritten, its time put back", [](const TempShare& t, const std::string& other) {
         t.File("share/photos/second.bin", other);
         t.SetModified("share/photos/second.bin", 1'700'000'000, 5);
       }, true},
      {"rewritten", [](const TempShare& t, const std::string& other) {
         t.File("share/photos/second.bin", other);
       }, false},
  };
  for (const auto& c : cases) {
    TempShare t;
    t.Dir("share/photos");
    t.File("share/photos/first.bin", first);
    t.File("share/photos/second.bin", second);
    t.File("share/photos/third.bin", third);
    for (const char* name : {"first.bin", "second.bin", "third.bin"})
      t.SetModified(std::string("share/photos/") + name, 1'700'000'000, 5);  // long ago
    auto fm = fileops::NewFileManager(t.path("share"));
    const ZipLayout layout(fm->CollectTree("photos", {})->entries);
    ASSERT_EQ(layout.size(), 3u);
    CrcCache cache;
    HookedWriter w;
    if (c.change)
      w.onData = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // anything reading ahead is done by then
        c.change(t, other);
      };
    ArchiveSender s(layout, *fm, cache, w);
    const auto st = s.Send(0, layout.TotalSize());
    EXPECT_EQ(st.has_value(), c.completes) << c.name;
    if (!c.completes) {
      EXPECT_LE(w.body.size(), layout.DescriptorOffset(1)) << c.name;
      continue;
    }
    ASSERT_EQ(w.body.size(), layout.TotalSize()) << c.name;
    for (size_t i = 0; i < layout.size(); ++i) {
      const std::string data = w.body.substr(layout.DataOffset(i), layout.DescriptorOffset(i) - layout.DataOffset(i));
      EXPECT_EQ(DescriptorCrc(w.body, layout, i), UpdateCrc32(0, data)) << c.name << " " << i;
    }
    if (c.change) {
      EXPECT_EQ(w.body.substr(layout.DataOffset(1), other.size()), other) << c.name;
    }
  }
}

TEST(ZipLayoutTest, Zip64OnlyWhereNeeded) {
  auto entry = [](std::string name, uint64_t size) {
    fileops::TreeEntry e;
    e.name = std::move(name);
    e.size = size;
    e.mode = S_IFREG | 0644;
    return e;
  };
  const uint64_t k4G = 0xFFFFFFFFull;
  struct Case {
    const char* name;
    std::vector<fileops::TreeEntry> entries;
    bool zip64End;
    size_t bigLocal;  // entries whose local header carries the ZIP64 field
  };
  const Case cases[] = {
      {"small", {entry("a", 10), entry("b", 20)}, false, 0},
      {"everything below the limit", {entry("a", k4G - 100)}, false, 0},
      {"size below, directory past the limit", {entry("a", k4G - 1)}, true, 0},
      {"at the limit", {entry("a", k4G)}, true, 1},
      {"offset past the limit", {entry("a", k4G - 1), entry("b", k4G - 1), entry("c", 1)}, true, 0},
  };
  for (const auto& c : cases) {
    ZipLayout layout(c.entries);
    const std::string end = layout.EndRecords();
    EXPECT_EQ(end.size() == 22 + 56 + 20, c.zip64End) << c.name;
    EXPECT_EQ(layout.TotalSize(), layout.EndOffset() + end.size()) << c.name;
    size_t big = 0;
    for (size_t i = 0; i < layout.size(); ++i) {
      const std::string h = layout.LocalHeader(i);
      EXPECT_EQ(layout.HeaderOffset(i) + h.size(), layout.DataOffset(i)) << c.name;
      if (h.size() > 30 + c.entries[i].name.size() + 9) ++big;
      EXPECT_EQ(layout.CentralRecordOffset(i) + layout.CentralRecord(i, 0).size(),
                i + 1 < layout.size() ? layout.CentralRecordOffset(i + 1) : layout.EndOffset())
          << c.name;
      EXPECT_EQ(layout.DescriptorOffset(i) + layout.Descriptor(i, 0).size(), layout.EntryEnd(i)) << c.name;
    }
    EXPECT_EQ(big, c.bigLocal) << c.name;
  }
}

TEST(CrcCacheTest, BoundedOldestFirst) {
  CrcCache cache(2);
  cache.Put({1, 1, 1, 1, 1}, 11);
  cache.Put({2, 2, 2, 2, 2}, 22);
  cache.Put({3, 3, 3, 3, 3}, 33);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.Get({1, 1, 1, 1, 1}));
  EXPECT_EQ(cache.Get({3, 3, 3, 3, 3}), 33u);
  EXPECT_FALSE(cache.Get({3, 3, 3, 3, 4})) << "another modification time is another file";
}

}  // namespace
}  // namespace pelmor::archive

namespace pelmor::archive {
namespace {

TEST(ZipLayoutTest, OnlyUtf8NamesAreMarkedUtf8) {
  struct Case {
    std::string name;
    bool utf8;
  };
  const Case cases[] = {
      {"plain.txt", true},
      {"ünï cödé.txt", true},
      {"\xf0\x9f\x93\xb7.jpg", true},   // a four-byte character
      {"latin1-\xe9t\xe9.txt", false},  // bytes of another code page
      {"over\xc0\xaflong", false},       // an overlong "/"
      {"cut\xe2\x82", false},
      {"surrogate\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    fileops::TreeEntry e;
    e.name = c.name;
    ZipLayout layout({e});
    const std::string local = layout.LocalHeader(0), central = layout.CentralRecord(0, 0);
    const auto flags = [](const std::string& s, size_t at) {
      return static_cast<unsigned>(static_cast<unsigned char>(s[at])) | static_cast<unsigned char>(s[at + 1]) << 8;
    };
    EXPECT_EQ((flags(local, 6) & 0x800) != 0, c.utf8) << c.name;
    EXPECT_EQ(flags(local, 6), flags(central, 8)) << c.name;
    EXPECT_EQ(flags(local, 6) & 0x8, 0x8u) << "files carry a data descriptor";
  }
}

}  // namespace
}  // namespace pelmor::archive
