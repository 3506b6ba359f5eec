// Pending files: invisible until committed, named only at the commit under
// the conflict policy, and gone without a trace when dropped, both as
// unnamed files and in the fallback of hidden random names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// Each test runs once per TempStyle given at the instantiation below. Every run starts from a
// share holding the empty folder "sub" and "doc.txt" containing "old".
class PendingFileTest : public ::testing::TestWithParam<TempStyle> {
 protected:
  void SetUp() override {
    t.Dir("share/sub");
    t.File("share/doc.txt", "old");
    fm = NewFileManager(t.path("share"));
    // The style is set before any pending file is created, so every Create in the test uses it;
    // the first test checks this through Style().
    fm->SetTempStyle(GetParam());
  }
  std::unique_ptr<PendingFile> Create(std::string_view name, std::string_view policy = "rename",
                                      std::string_view folder = "") {
    // The size limit is 100 bytes for every file made here; TooLargeOrDroppedLeavesNothing and
    // ReceiveThatFailsLeavesNothing lean on that number. On failure the helper records a non-fatal
    // failure and returns null, so callers still ASSERT_TRUE the pointer.
    auto r = fm->CreatePendingFile(folder, name, 100, policy);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  // The entries a client could ever see or name: the visible ones.
  std::vector<std::string> Visible(const std::string& rel = "share") {
    std::vector<std::string> out;
    // Dot names are dropped, which hides a temporary under the HiddenName style; the check at the
    // end uses Entries instead, which keeps them.
    for (auto& n : t.Entries(rel))
      if (!n.starts_with('.')) out.push_back(n);
    return out;
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
};

TEST_P(PendingFileTest, InvisibleUntilCommittedThenNamedAtOnce) {
  auto p = Create("doc.txt", "overwrite");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Style(), GetParam());
  ASSERT_TRUE(p->Write("new text").has_value());
  // Nothing a listing shows or a client can name appears meanwhile.
  EXPECT_EQ(Visible(), (std::vector<std::string>{"doc.txt", "sub"}));
  auto list = fm->ListFilesAt("");
  ASSERT_TRUE(list.has_value());
  // The manager's own listing shows only the two existing entries while the write is pending.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(t.Read("share/doc.txt"), "old");
  auto info = p->Commit("overwrite");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Name, "doc.txt");
  // Eight is the length of "new text"; the reported size comes from the committed file.
  EXPECT_EQ(info->Size, 8);
  EXPECT_EQ(t.Read("share/doc.txt"), "new text");
  // Entries includes dot names, so this checks that neither style leaves a temporary behind after
  // the commit.
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));  // no hidden rest either
}

TEST_P(PendingFileTest, ConcurrentSavesOfOneNameAreNamedAtTheirCommit) {
  struct Case {
    const char* policy;
    std::vector<std::string> names;  // of the first and second commit, or "error"
    std::string stored;              // what doc.txt holds afterwards
  };
  // Under "rename" the name is chosen at each commit: the first finds doc.txt taken and gets "doc
  // (1).txt", the second finds that taken too and gets "doc (2).txt". Under "overwrite" the later
  // commit wins, so doc.txt holds "second". Under "error" the creation already fails, because
  // doc.txt exists.
  const Case cases[] = {
      {"rename", {"doc (1).txt", "doc (2).txt"}, "old"},
      {"overwrite", {"doc.txt", "doc.txt"}, "second"},
      {"error", {"error", "error"}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    // Resets doc.txt, since the overwrite case replaced its content.
    t.File("share/doc.txt", "old");
    // Both start before either ends; "error" refuses a taken name at once.
    auto first = fm->CreatePendingFile("", "doc.txt", 100, c.policy);
    auto second = fm->CreatePendingFile("", "doc.txt", 100, c.policy);
    // Only the first creation's refusal is checked; the loop moves to the next case without
    // committing.
    if (c.names[0] == "error") {
      ASSERT_FALSE(first.has_value());
      EXPECT_TRUE(first.error().Is(ErrFileExists));
      continue;
    }
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->Write("first").has_value());
    ASSERT_TRUE((*second)->Write("second").has_value());
    auto a = (*first)->Commit(c.policy);
    auto b = (*second)->Commit(c.policy);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Name, c.names[0]);
    EXPECT_EQ(b->Name, c.names[1]);
    EXPECT_EQ(t.Read("share/doc.txt"), c.stored);
    // Removes the numbered copies so each case starts with the same entries.
    for (auto& n : t.Entries("share"))
      if (n.starts_with("doc (")) std::remove(t.path("share/" + n).c_str());
  }
  // Under "error" a name taken after the start is refused at the commit.
  auto late = Create("late.txt", "error");
  ASSERT_TRUE(late);
  t.File("share/late.txt", "theirs");
  auto r = late->Commit("error");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrFileExists));
  EXPECT_EQ(t.Read("share/late.txt"), "theirs");
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "late.txt", "sub"}));
}

TEST_P(PendingFileTest, NeverReplacesAFolderOrALink) {
  t.Dir("share/folder");
  // The link target is relative, so linked.txt points at doc.txt beside it in the share.
  t.Link("doc.txt", "share/linked.txt");
  struct Case {
    const char* name;
    const char* policy;
    std::string want;  // the stored name or the error text
  };
  // An overwrite onto a folder fails with the replacement step's error text, and onto a link with
  // "symlink not allowed". Under "rename" both get a numbered name instead: after the whole name
  // when there is no extension, and before ".txt" otherwise.
  const Case cases[] = {
      {"folder", "overwrite", "place file: replace " + t.path("share/folder") + ": file exists"},
      {"linked.txt", "overwrite", "symlink not allowed"},
      {"folder", "rename", "folder (1)"},
      {"linked.txt", "rename", "linked (1).txt"},
  };
  for (const auto& c : cases) {
    auto p = Create(c.name, c.policy);
    ASSERT_TRUE(p);
    auto r = p->Commit(c.policy);
    EXPECT_EQ(r ? r->Name : r.error().message(), c.want) << c.name << " / " << c.policy;
  }
  // doc.txt still reads "old" and the folder is still empty, so neither the link nor the folder
  // was written through.
  EXPECT_EQ(t.Read("share/doc.txt"), "old");
  EXPECT_EQ(t.Entries("share/folder"), std::vector<std::string>{});
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "folder", "folder (1)", "linked (1).txt",
                                                          "linked.txt", "sub"}));
}

TEST_P(PendingFileTest, TooLargeOrDroppedLeavesNothing) {
  {
    auto p = Create("big.bin");
    // Exactly 100 bytes reach the limit and are still accepted.
    ASSERT_TRUE(p->Write(std::string(100, 'a')).has_value());
    // The 101st byte is refused as TooLarge, and the commit afterwards reports the same kind.
    auto over = p->Write("b");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ErrorKind::TooLarge);
    EXPECT_EQ(p->Commit("rename").error().kind(), ErrorKind::TooLarge);
  }
  {
    // This pending file is destroyed at the end of its scope without a commit.
    auto p = Create("dropped.bin", "rename", "sub");
    ASSERT_TRUE(p->Write("partial").has_value());
  }
  // Both scopes have ended; Entries shows dot names too, so no temporary is left in the share or
  // in sub.
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));
  EXPECT_EQ(t.Entries("share/sub"), std::vector<std::string>{});
}

TEST_P(PendingFileTest, IntoAFolderBelowTheShare) {
  auto p = Create("doc.txt", "rename", "sub");
  ASSERT_TRUE(p->Write("x").has_value());
  auto r = p->Commit("rename");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // doc.txt is taken only in the share itself, so in sub "rename" keeps the name unchanged.
  EXPECT_EQ(r->Name, "doc.txt");  // free in that folder
  EXPECT_EQ(t.Read("share/sub/doc.txt"), "x");
}

// A source that moves its bytes into the file itself, at most `step` per
// call, the way the connection splices a body in; it may break off.
struct FileSource {
  std::string data;
  size_t step = 3;
  // Once pos reaches breakAt, every further call either returns 0 (the source ended) or fails as
  // Closed when failInstead is set.
  size_t breakAt = std::string::npos;  // ends (0) or fails from here on
  bool failInstead = false;
  // pos is the count of bytes already moved, and calls counts every invocation, even those that
  // move nothing.
  size_t pos = 0;
  int calls = 0;
  FillFile Fill() {
    // The callback is handed the file descriptor, the offset at which to write and the most bytes
    // allowed, and it reports how many it wrote.
    return [this](int fd, int64_t offset, size_t n) -> Result<size_t> {
      ++calls;
      if (pos >= breakAt) {
        if (failInstead) return Fail(Error("read: connection reset", ErrorKind::Closed));
        return 0;
      }
      // k is the smallest of the request, the step, the bytes left and the distance to breakAt.
      // With n = 50, step 3, pos 18 and breakAt 20 that gives 2.
      size_t k = std::min({n, step, data.size() - pos, breakAt - pos});
      // The bytes go into the descriptor with pwrite at the given offset, not through Write. A
      // short write is turned into a failure.
      if (::pwrite(fd, data.data() + pos, k, offset) != static_cast<ssize_t>(k)) return Fail("pwrite");
      pos += k;
      return k;
    };
  }
};

TEST_P(PendingFileTest, ReceivesFromASourceAfterWrittenBytes) {
  auto p = Create("doc.txt", "overwrite");
  // The five bytes of "head:" go in first, so the source must be asked to write from offset 5. The
  // ":tail" written after Receive must land after the received body, as the final content shows.
  ASSERT_TRUE(p->Write("head:").has_value());
  FileSource src{.data = "the body arrives in small steps"};
  // The count equals the data size, and with a step of 3 the source needs several calls to deliver
  // it all.
  ASSERT_TRUE(p->Receive(static_cast<int64_t>(src.data.size()), src.Fill()).has_value());
  ASSERT_TRUE(p->Write(":tail").has_value());
  ASSERT_TRUE(p->Commit("overwrite").has_value());
  EXPECT_EQ(t.Read("share/doc.txt"), "head:the body arrives in small steps:tail");
}

TEST_P(PendingFileTest, ReceiveThatFailsLeavesNothing) {
  struct Case {
    const char* what;
    int64_t count;
    size_t breakAt;
    bool failInstead;
    ErrorKind kind;
    bool sourceTouched;
  } cases[] = {
      {"past the size limit", 101, std::string::npos, false, ErrorKind::TooLarge, false},
      {"source ends early", 50, 20, false, ErrorKind::Closed, true},
      {"source fails", 50, 20, true, ErrorKind::Closed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      auto p = Create("doc.txt", "overwrite");
      FileSource src{.data = std::string(200, 'x'), .breakAt = c.breakAt, .failInstead = c.failInstead};
      auto st = p->Receive(c.count, src.Fill());
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().kind(), c.kind);
      EXPECT_EQ(src.calls > 0, c.sourceTouched);
      // After a failed Receive the pending file can no longer be committed.
      EXPECT_FALSE(p->Commit("overwrite").has_value());
    }
    // Checked after the scope ends and the pending file is destroyed: doc.txt keeps "old" and no
    // trace of the upload remains.
    EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));
    EXPECT_EQ(t.Read("share/doc.txt"), "old");
  }
}

// The name generator gives the two runs readable names in test output.
INSTANTIATE_TEST_SUITE_P(Styles, PendingFileTest, ::testing::Values(TempStyle::Unnamed, TempStyle::HiddenName),
                         [](const auto& info) { return info.param == TempStyle::Unnamed ? "Unnamed" : "HiddenName"; });

TEST(UploadFolder, RefusalsAreToldApartByKind) {
  TempShare t;
  t.Dir("share/sub/deeper");
  t.Dir("share/.hidden");
  t.File("share/file.txt");
  t.Dir("outside");
  // "out" is a link from inside the share to the folder beside it.
  t.Link("../outside", "share/out");
  auto fm = NewFileManager(t.path("share"));
  struct Case {
    const char* folder;
    ErrorKind kind;
    bool symlink;
  };
  // ErrorKind::Other with symlink false marks a folder that must be accepted. "out" also carries
  // Other, but it is a link and must be refused as ErrSymlinkNotAllowed.
  const Case cases[] = {
      {"", ErrorKind::Other, false},           {"sub/deeper", ErrorKind::Other, false},
      {"nope", ErrorKind::NotFound, false},    {"file.txt", ErrorKind::NotDir, false},
      {".hidden", ErrorKind::InvalidName, false},  {"sub/../..", ErrorKind::InvalidName, false},
      {"out", ErrorKind::Other, true},         {"sub\\x", ErrorKind::InvalidName, false},
  };
  for (const auto& c : cases) {
    auto st = fm->CheckFolder(c.folder);
    const bool ok = c.kind == ErrorKind::Other && !c.symlink;
    ASSERT_EQ(st.has_value(), ok) << c.folder;
    if (ok) continue;
    EXPECT_EQ(st.error().kind(), c.kind) << c.folder << ": " << st.error().message();
    EXPECT_EQ(st.error().Is(ErrSymlinkNotAllowed), c.symlink) << c.folder;
    // Every folder that CheckFolder refuses must refuse a pending file too.
    auto p = fm->CreatePendingFile(c.folder, "x.txt", 10, "rename");
    EXPECT_FALSE(p.has_value()) << c.folder;
  }
  // Nothing was written through the link into the outside folder.
  EXPECT_TRUE(t.Entries("outside").empty());
}

TEST(Leftovers, RemovedEverywhereVisibleAndOnlyThem) {
  TempShare t;
  t.Dir("share/a/b");
  t.Dir("share/.git");
  t.File("share/.pelmor-upload-0123", "left");
  t.File("share/a/b/.pelmor-upload-4567", "left");
  // The bare prefix with nothing after it still counts as a leftover.
  t.File("share/a/.pelmor-upload-", "left");
  // ".pelmor-uploads" only starts with similar letters and must be kept.
  t.File("share/.pelmor-uploads", "someone's own hidden file");  // another prefix
  t.File("share/a/keep.txt", "kept");
  t.File("share/.git/.pelmor-upload-89", "not ours to walk into");
  t.Dir("outside");
  t.File("outside/.pelmor-upload-ab", "outside");
  t.Link("../outside", "share/a/out");
  auto fm = NewFileManager(t.path("share"));
  // The three removed are the ones in the share itself, in "a" and in "a/b". The one inside ".git"
  // is not reached, and the one outside is not reached through the link "out".
  EXPECT_EQ(fm->RemoveLeftovers(), 3u);
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{".git", ".pelmor-uploads", "a"}));
  EXPECT_EQ(t.Entries("share/a"), (std::vector<std::string>{"b", "keep.txt", "out"}));
  EXPECT_TRUE(t.Entries("share/a/b").empty());
  EXPECT_TRUE(t.Exists("outside/.pelmor-upload-ab"));
  EXPECT_TRUE(t.Exists("share/.git/.pelmor-upload-89"));
}

// The sweep runs beside serving: a save that started since keeps its file,
// and a stop ends the walk before it goes deeper.
TEST(Leftovers, TheSweepSparesNewerFilesAndStopsWhenAsked) {
  using namespace std::chrono;
  TempShare t;
  t.Dir("share/a");
  t.File("share/.pelmor-upload-old", "left by a stopped server");
  t.File("share/.pelmor-upload-new", "an upload under way");
  t.File("share/a/.pelmor-upload-deep", "left");
  // Both timestamps (access and modification) are set an hour back for "old" and "deep"; "new"
  // keeps its current time.
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  for (const char* f : {"share/.pelmor-upload-old", "share/a/.pelmor-upload-deep"})
    ASSERT_EQ(::utimensat(AT_FDCWD, t.path(f).c_str(), hourAgo, 0), 0);
  auto fm = NewFileManager(t.path("share"));

  std::stop_source stopped;
  stopped.request_stop();
  // Files changed after this moment, one minute ago, belong to uploads under way and are spared.
  // Only "new" is that recent.
  const auto started = system_clock::now() - minutes(1);
  // With the stop already requested, the top folder is still swept (one removal, "old"), but the
  // walk does not descend into "a", so "deep" stays.
  EXPECT_EQ(fm->RemoveLeftovers({started, stopped.get_token()}), 1u);
  EXPECT_TRUE(t.Exists("share/a/.pelmor-upload-deep"));
  EXPECT_TRUE(t.Exists("share/.pelmor-upload-new"));

  // An empty stop token lets the walk go deeper. The count is 1 because "old" is already gone, and
  // "new" is spared again.
  EXPECT_EQ(fm->RemoveLeftovers({started, {}}), 1u);
  EXPECT_FALSE(t.Exists("share/a/.pelmor-upload-deep"));
  EXPECT_TRUE(t.Exists("share/.pelmor-upload-new"));
}

}  // namespace
}  // namespace pelmor::fileops
