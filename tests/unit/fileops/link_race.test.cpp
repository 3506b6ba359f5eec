// A link swapped in after the name checks must not lead outside the share:
// the checks decide the answers, the opening itself refuses links.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fileops/file_manager.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::FromString;
using testing::TempShare;

// share/sub is a real folder while the checks run; "spare" is a link to the
// outside folder that trades places with it.
class LinkRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("share/sub");
    t.File("share/sub/secret.txt", "inside");
    t.File("share/sub/victim.txt", "inside");
    t.Dir("outside");
    t.File("outside/secret.txt", "OUTSIDE");
    t.File("outside/victim.txt", "OUTSIDE");
    t.File("outside/outside-only.txt", "OUTSIDE");
    t.Link(t.path("outside"), "share/spare");
    fm = NewFileManager(t.path("share"));
  }
  void Swap() {
    ASSERT_EQ(::renameat2(AT_FDCWD, t.path("share/sub").c_str(), AT_FDCWD, t.path("share/spare").c_str(),
                          RENAME_EXCHANGE),
              0);
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

using OpenFn = int (*)(int, std::string_view, int, mode_t);

TEST_F(LinkRaceTest, OpeningRefusesALinkThatAppearedAfterTheCheck) {
  for (OpenFn open : {&OpenBeneath, &OpenBeneathByWalk}) {
    auto checked = ResolveName(t.path("share"), "sub/secret.txt");
    ASSERT_TRUE(checked.has_value());
    Swap();
    UniqueFd root(::open(t.path("share").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int flags : {O_RDONLY, O_PATH, O_PATH | O_DIRECTORY}) {
      int fd = open(root.get(), checked->rel, flags | O_CLOEXEC, 0);
      EXPECT_EQ(fd, -ELOOP) << "flags " << flags;
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(open(root.get(), "sub", O_PATH | O_CLOEXEC, 0), -ELOOP);
    EXPECT_EQ(open(root.get(), "../outside/secret.txt", O_RDONLY | O_CLOEXEC, 0), -EXDEV);
    Swap();
    int fd = open(root.get(), checked->rel, O_RDONLY | O_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(LinkRaceTest, OperationsNeverReachOutsideWhileLinksFlip) {
  std::atomic<bool> stop{false};
  std::jthread flipper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, t.path("share/sub").c_str(), AT_FDCWD,
                                     t.path("share/spare").c_str(), RENAME_EXCHANGE);
  });
  // Stopped and joined also when an assertion leaves the test early.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stopOnExit{stop};
  int opened = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    if (auto fd = fm->OpenForRead("sub/secret.txt")) {
      char buf[16] = {};
      ssize_t n = ::read(*fd, buf, sizeof buf - 1);
      ::close(*fd);
      ASSERT_GT(n, 0);
      ASSERT_STREQ(buf, "inside");
      ++opened;
    } else {
      ++refused;
    }
    if (auto list = fm->ListFilesAt("sub")) {
      for (const auto& f : *list) ASSERT_NE(f.Name, "outside-only.txt");
    }
    (void)fm->SaveFile("sub/new.txt", FromString("x"), 10, "overwrite");
    (void)fm->DeleteFile("sub/new.txt");
    (void)fm->DeleteFile("sub/victim.txt");
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(t.Read("outside/secret.txt"), "OUTSIDE");
  EXPECT_TRUE(t.Exists("outside/victim.txt"));
  EXPECT_FALSE(t.Exists("outside/new.txt"));
  EXPECT_FALSE(t.Exists("outside/new.txt.tmp"));
  // Both states were seen, or the test proved nothing.
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace pelmor::fileops
