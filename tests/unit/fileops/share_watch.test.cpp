/*
 * Tests ShareWatch. OpenChain opens the folders along a path and Hold registers them, so a shared
 * folder is held once and counted. Changed reports changed paths once, and Release lets a folder
 * go when its last hold ends. Links and missing folders on the way are refused.
 */
#include "fileops/share_watch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

TEST(ShareWatch, HoldsEachFolderOnTheWayOnceAndLetsGoAtTheLastRelease) {
  TempShare t;
  t.Dir("share/a/b");
  t.Dir("share/c");
  auto w = ShareWatch::Open(t.path("share"));
  ASSERT_TRUE(w) << w.error().message();
  ShareWatch& watch = **w;

  // Holding without an opened chain fails while the path is not yet watched.
  EXPECT_FALSE(watch.Hold("a/b"));  // nothing opened for it yet
  auto chain = watch.OpenChain("a/b");
  ASSERT_TRUE(chain);
  ASSERT_TRUE(watch.Hold("a/b", &*chain));
  // The root, "a" and "a/b" are counted; the root is held as "".
  EXPECT_EQ(watch.FolderCount(), 3u);  // "", a, a/b
  ASSERT_TRUE(watch.Hold("a/b"));      // all watched: no opening needed
  auto other = watch.OpenChain("c");
  ASSERT_TRUE(other);
  ASSERT_TRUE(watch.Hold("c", &*other));
  // "c" adds only itself, since the root is already held.
  EXPECT_EQ(watch.FolderCount(), 4u);

  t.File("share/a/b/new.jpg", "x");
  t.File("share/c/x.jpg", "x");
  std::filesystem::rename(t.path("share/a"), t.path("share/z"));
  auto changed = watch.Changed();
  // The renamed folder is reported by its old name, "a".
  for (const char* name : {"a/b/new.jpg", "c/x.jpg", "a"})
    EXPECT_NE(std::find(changed.begin(), changed.end(), name), changed.end()) << name;
  EXPECT_TRUE(watch.Changed().empty());  // told once

  watch.Release("a/b");
  // One of the two holds on "a/b" remains, so nothing is let go yet.
  EXPECT_EQ(watch.FolderCount(), 4u);
  watch.Release("a/b");
  watch.Release("c");
  // After the last releases even the root is let go.
  EXPECT_EQ(watch.FolderCount(), 0u);
}

TEST(ShareWatch, RefusesALinkOnTheWay) {
  TempShare t;
  t.Dir("share");
  t.Dir("outside/photos");
  t.Link(t.path("outside"), "share/out");
  auto w = ShareWatch::Open(t.path("share"));
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->OpenChain("out/photos"));
  EXPECT_FALSE((*w)->OpenChain("missing"));
}

}  // namespace
}  // namespace pelmor::fileops
