#include "server/quick_thumbnails.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <vector>
#include <thread>

#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::server {
namespace {

using fileops::testing::TempShare;
using Clock = QuickThumbnails::Clock;

// A share with two photos in a folder and one beside it, all three noted
// as just checked, trusted for a minute.
struct Fixture {
  TempShare t;
  std::unique_ptr<fileops::FileManager> files;
  std::unique_ptr<QuickThumbnails> quick;

  explicit Fixture(int64_t maxBytes = 1 << 20, Clock::duration validity = std::chrono::minutes(1)) {
    t.Dir("share/photos");
    t.Dir("elsewhere");
    for (const char* name : {"photos/a.jpg", "photos/b.jpg", "top.jpg"}) t.File(std::string("share/") + name, "jpeg");
    files = fileops::NewFileManager(t.path("share"));
    quick = std::make_unique<QuickThumbnails>(*files, maxBytes, validity);
  }
  void Note(const std::string& name, size_t bytes = 10, Clock::time_point checked = Clock::now()) {
    quick->Note(name, 256, thumbs::ThumbKey{}, "\"" + name + "\"", std::make_shared<const std::string>(bytes, 'w'),
                checked);
  }
  bool Found(const std::string& name) { return quick->Find(name, 256) != nullptr; }
  std::string at(const std::string& name) const { return t.path("share/" + name); }
};

// Whatever happens to a file, to a folder on its way or to what its name
// leads to is seen by the next lookup, however much trust is left; a change
// elsewhere costs nothing.
TEST(QuickThumbnails, AChangeIsSeenByTheNextLookup) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    bool a, b, top;  // still found afterwards
  } cases[] = {
      {"nothing", [](Fixture&) {}, true, true, true},
      {"rewritten in place", [](Fixture& f) { f.t.File("share/photos/a.jpg", "other jpeg"); }, false, true, true},
      {"replaced by a rename",
       [](Fixture& f) {
         f.t.File("share/photos/.new", "other");
         fs::rename(f.at("photos/.new"), f.at("photos/a.jpg"));
       },
       false, true, true},
      {"removed", [](Fixture& f) { fs::remove(f.at("photos/a.jpg")); }, false, true, true},
      {"made unreadable", [](Fixture& f) { ::chmod(f.at("photos/a.jpg").c_str(), 0); }, false, true, true},
      {"renamed hidden", [](Fixture& f) { fs::rename(f.at("photos/a.jpg"), f.at("photos/.a.jpg")); }, false, true,
       true},
      {"folder renamed", [](Fixture& f) { fs::rename(f.at("photos"), f.at("pics")); }, false, false, true},
      {"folder swapped for a link",
       [](Fixture& f) {
         fs::rename(f.at("photos"), f.t.path("elsewhere/photos"));
         f.t.Link(f.t.path("elsewhere/photos"), "share/photos");
       },
       false, false, true},
      {"a new file beside", [](Fixture& f) { f.t.File("share/photos/c.jpg", "jpeg"); }, true, true, true},
      {"the top one rewritten", [](Fixture& f) { f.t.File("share/top.jpg", "x"); }, true, true, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (const char* name : {"photos/a.jpg", "photos/b.jpg", "top.jpg"}) f.Note(name);
    ASSERT_TRUE(f.Found("photos/a.jpg") && f.Found("photos/b.jpg") && f.Found("top.jpg")) << c.what;
    c.change(f);
    EXPECT_EQ(f.Found("photos/a.jpg"), c.a) << c.what;
    EXPECT_EQ(f.Found("photos/b.jpg"), c.b) << c.what;
    EXPECT_EQ(f.Found("top.jpg"), c.top) << c.what;
  }
}

// Each event loop reads notices of its own, and the workers theirs: each
// must see a change, whichever noted the entry and whichever looked first.
TEST(QuickThumbnails, EveryLoopSeesAChange) {
  const std::vector<int> lanes = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // more loops than readers too
  auto found = [&](Fixture& f, const std::string& name, int lane) { return f.quick->Find(name, 256, lane) != nullptr; };
  Fixture f;
  f.Note("photos/a.jpg");
  f.Note("top.jpg");
  for (int lane : lanes) ASSERT_TRUE(found(f, "photos/a.jpg", lane)) << "lane " << lane;
  f.t.File("share/photos/a.jpg", "other jpeg");
  for (int lane : lanes) {
    EXPECT_FALSE(found(f, "photos/a.jpg", lane)) << "lane " << lane;
    EXPECT_TRUE(found(f, "top.jpg", lane)) << "lane " << lane;
  }
  // Noted again after the change: found by each.
  f.Note("photos/a.jpg");
  for (int lane : lanes) EXPECT_TRUE(found(f, "photos/a.jpg", lane)) << "lane " << lane;
}

// Lookups that share a reader (the workers') and run at once: a lookup
// that begins after a change is seen must not find what the change ended,
// even while another has read the change's notice and not yet applied it.
TEST(QuickThumbnails, LookupsSharingAReaderNeverLookBetweenReadAndApply) {
  Fixture f;
  std::atomic<int> changes{0};  // changes completed
  std::atomic<bool> stop{false}, stale{false};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 3; ++t) {
    lookups.emplace_back([&] {
      while (!stop) {
        const int before = changes.load();
        auto hit = f.quick->Find("photos/a.jpg", 256, -1);
        // Entries are noted with the number of changes made before them.
        if (hit && std::stoi(hit->etag) < before) stale = true;
      }
    });
  }
  for (int i = 0; i < 1000 && !stale; ++i) {
    f.quick->Note("photos/a.jpg", 256, thumbs::ThumbKey{}, std::to_string(i),
                  std::make_shared<const std::string>(1, 'w'), Clock::now());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    f.t.File("share/photos/a.jpg", "jpeg " + std::to_string(i));
    changes = i + 1;
  }
  stop = true;
  for (auto& t : lookups) t.join();
  EXPECT_FALSE(stale);
}

TEST(QuickThumbnails, TrustsACheckOnlyForTheValidity) {
  Fixture f(1 << 20, std::chrono::milliseconds(300));
  f.Note("photos/a.jpg", 10, Clock::now() - std::chrono::milliseconds(300));
  EXPECT_FALSE(f.Found("photos/a.jpg"));
  f.Note("photos/a.jpg");
  EXPECT_TRUE(f.Found("photos/a.jpg"));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_FALSE(f.Found("photos/a.jpg"));
}

// Only names the share's rules admit are kept or found, in their clean
// spelling; a name that failed its checks is forgotten at once.
TEST(QuickThumbnails, NamesFollowTheShareRules) {
  Fixture f;
  f.Note("photos//a.jpg");
  EXPECT_TRUE(f.Found("photos/a.jpg"));
  EXPECT_TRUE(f.Found("photos//a.jpg"));
  for (const char* refused : {"photos/.a.jpg", ".hidden/a.jpg", "../share/photos/a.jpg", "photos/../photos/a.jpg"}) {
    f.Note(refused);
    EXPECT_FALSE(f.Found(refused)) << refused;
  }
  f.quick->Forget("photos/a.jpg");
  EXPECT_FALSE(f.Found("photos/a.jpg"));
  f.Note("photos/missing/a.jpg");  // its folder cannot be watched: not kept
  EXPECT_FALSE(f.Found("photos/missing/a.jpg"));
}

TEST(QuickThumbnails, StaysWithinItsBytesAndItsShare) {
  Fixture f(1000);
  for (int i = 0; i < 30; ++i) {
    const std::string name = "photos/p" + std::to_string(i) + ".jpg";
    f.t.File("share/" + name, "jpeg");
    f.Note(name, 100);
    EXPECT_LE(f.quick->TotalBytes(), 1000);
  }
  EXPECT_TRUE(f.Found("photos/p29.jpg"));
  EXPECT_FALSE(f.Found("photos/p0.jpg"));
  f.Note("top.jpg", 1001);  // larger than the whole budget
  EXPECT_FALSE(f.Found("top.jpg"));

  // Another shared folder: nothing kept names its files.
  f.files->SetSharedDir(f.t.path("elsewhere"));
  EXPECT_FALSE(f.Found("photos/p29.jpg"));
}

}  // namespace
}  // namespace pelmor::server
