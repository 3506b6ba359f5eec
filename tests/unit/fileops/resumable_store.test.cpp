// The resumable upload store: bytes count once checkpointed, survive a new
// store (a restarted server) at the acknowledged offset, one writer at a
// time, and the hidden folder exists only while an upload is open.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/resumable_store.h"
#include "unit/fileops/temp_share.h"

namespace pelmor::fileops {
namespace {

using namespace std::chrono_literals;
using testing::TempShare;

class ResumableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Dir("share/sub");
    t.File("share/doc.txt", "old");
    fm = NewFileManager(t.path("share"));
    store = std::make_unique<ResumableStore>(*fm, 3600s);
  }
  UploadRecord Create(std::string_view name, int64_t length, std::string_view folder = "") {
    auto r = store->Create(folder, name, length, "rename");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : UploadRecord{};
  }
  std::unique_ptr<ResumableUpload> Open(const std::string& id) {
    auto r = store->Open(id);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }
  TempShare t;
  std::unique_ptr<FileManager> fm;
  std::unique_ptr<ResumableStore> store;
};

TEST_F(ResumableStoreTest, OnlyCheckpointedBytesSurviveARestart) {
  auto rec = Create("doc.txt", 10, "");
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{std::string(kResumableFolder), "doc.txt", "sub"}));
  {
    auto up = Open(rec.id);
    ASSERT_TRUE(up);
    ASSERT_TRUE(up->Append("abcd").has_value());
    ASSERT_TRUE(up->Checkpoint().has_value());
    ASSERT_TRUE(up->Append("ef").has_value());  // never acknowledged
    EXPECT_EQ(up->Received(), 6);
    EXPECT_EQ(store->Get(rec.id)->offset, 4);
  }
  // A new store over the same share: the unacknowledged bytes are cut off.
  store = std::make_unique<ResumableStore>(*fm, 3600s);
  EXPECT_EQ(store->Get(rec.id)->offset, 4);
  auto up = Open(rec.id);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Received(), 4);
  // Past the length nothing is written.
  EXPECT_EQ(up->Append("0123456").error().kind(), ErrorKind::TooLarge);
  ASSERT_TRUE(up->Append("EFG").has_value());
  ASSERT_TRUE(up->Rollback().has_value());  // as for a failed checksum
  ASSERT_TRUE(up->Append("efghij").has_value());
  ASSERT_TRUE(up->Checkpoint().has_value());
  auto placed = up->Finish("rename");
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  EXPECT_EQ(placed->Name, "doc (1).txt");
  EXPECT_EQ(t.Read("share/doc (1).txt"), "abcdefghij");
  EXPECT_EQ(t.Read("share/doc.txt"), "old");
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc (1).txt", "doc.txt", "sub"}));
  // A finished upload answers complete; it cannot be written again.
  EXPECT_EQ(store->Get(rec.id)->offset, 10);
  EXPECT_TRUE(store->Open(rec.id).error().Is(ErrUploadGone));
}

TEST_F(ResumableStoreTest, BytesMovedInBySourceCountWhereTheyLand) {
  auto rec = Create("moved.bin", 10);
  auto up = Open(rec.id);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Append("ab").has_value());
  // The source writes into the file itself, fewer bytes than allowed.
  std::vector<std::pair<int64_t, size_t>> asked;
  auto source = [&](std::string_view bytes) {
    return [&asked, bytes](int fd, int64_t offset, size_t n) -> Result<size_t> {
      asked.emplace_back(offset, n);
      const size_t k = std::min(n, bytes.size());
      if (::pwrite(fd, bytes.data(), k, offset) != static_cast<ssize_t>(k)) return Fail("pwrite");
      return k;
    };
  };
  EXPECT_EQ(up->AppendFrom(8, source("cde")).value(), 3u);
  EXPECT_EQ(up->Received(), 5);
  // Past the length nothing is asked of the source.
  EXPECT_EQ(up->AppendFrom(6, source("xxxxxx")).error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(up->AppendFrom(5, source("fghij")).value(), 5u);
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, size_t>>{{2, 8}, {5, 5}}));
  ASSERT_TRUE(up->Checkpoint().has_value());
  ASSERT_TRUE(up->Finish("rename").has_value());
  EXPECT_EQ(t.Read("share/moved.bin"), "abcdefghij");
}

TEST_F(ResumableStoreTest, OneWriterAtATimeAndTermination) {
  auto a = Create("a.txt", 3, "sub");
  auto b = Create("b.txt", 3);
  auto up = Open(a.id);
  ASSERT_TRUE(up);
  EXPECT_TRUE(store->Open(a.id).error().Is(ErrUploadBusy));
  EXPECT_TRUE(store->Terminate(a.id).error().Is(ErrUploadBusy));
  up.reset();
  ASSERT_TRUE(store->Terminate(a.id).has_value());
  EXPECT_TRUE(store->Get(a.id).error().Is(ErrUploadGone));
  EXPECT_TRUE(store->Open(a.id).error().Is(ErrUploadGone));
  EXPECT_TRUE(t.Exists("share/" + std::string(kResumableFolder)));  // b is still open
  ASSERT_TRUE(store->Terminate(b.id).has_value());
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));
  for (std::string id : std::vector<std::string>{"0123456789abcdef0123456789abcdef", "../doc.txt",
                                                 std::string(kResumableFolder), ""})
    EXPECT_TRUE(store->Get(id).error().IsNotFound()) << id;
}

TEST_F(ResumableStoreTest, RefusalsAtCreationLeaveNothing) {
  EXPECT_FALSE(store->Create("", ".hidden", 1, "rename").has_value());
  EXPECT_FALSE(store->Create("missing", "a.txt", 1, "rename").has_value());
  EXPECT_TRUE(store->Create("", "doc.txt", 1, "error").error().Is(ErrFileExists));
  EXPECT_EQ(store->Create("", "a.txt", int64_t{1} << 62, "rename").error().kind(), ErrorKind::NoSpace);
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));
}

TEST_F(ResumableStoreTest, ExpiredUploadsAndAnotherShareAreGone) {
  auto rec = Create("a.txt", 3);
  // Another shared folder: the old uploads are not found there.
  t.Dir("other");
  fm->SetSharedDir(t.path("other"));
  EXPECT_TRUE(store->Get(rec.id).error().IsNotFound());
  fm->SetSharedDir(t.path("share"));
  ASSERT_TRUE(store->Get(rec.id).has_value());
  // Changed while a request holds it: the last byte places nothing in the new folder.
  auto held = Create("b.txt", 1);
  auto up = Open(held.id);
  ASSERT_TRUE(up);
  ASSERT_TRUE(up->Append("x").has_value());
  ASSERT_TRUE(up->Checkpoint().has_value());
  fm->SetSharedDir(t.path("other"));
  EXPECT_TRUE(up->Finish("rename").error().IsNotFound());
  EXPECT_TRUE(t.Entries("other").empty());
  up.reset();
  fm->SetSharedDir(t.path("share"));
  // A store whose lifetime has passed sweeps it.
  store = std::make_unique<ResumableStore>(*fm, 0s);
  EXPECT_EQ(store->SweepExpired(), 1u);
  EXPECT_TRUE(store->Get(rec.id).error().Is(ErrUploadGone));
  EXPECT_EQ(t.Entries("share"), (std::vector<std::string>{"doc.txt", "sub"}));
}

TEST_F(ResumableStoreTest, TheLeftoverSweepKeepsOpenUploads) {
  auto rec = Create("a.txt", 3);
  EXPECT_EQ(fm->RemoveLeftovers(), 0u);
  ASSERT_TRUE(store->Get(rec.id).has_value());
}

}  // namespace
}  // namespace pelmor::fileops
