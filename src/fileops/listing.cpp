#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "fileops/file_manager.h"
#include "fileops/folder_names.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

// What a listing keeps of an entry's status.
struct EntryStatus {
  bool listed = false;  // read, and not a link
  mode_t mode = 0;
  off_t size = 0;
  timespec mtim{};
};

// A status read is most of an entry's cost. In folders of at least this
// many entries a helper thread reads statuses alongside the listing's own
// thread, a chunk of entries at a time, whichever of them is free next: the
// listing's thread also writes each chunk out as soon as it and all before
// it are read. On a busy machine where the helper gets no processor the
// listing's thread simply reads every chunk itself.
constexpr size_t kSplitAt = 2048;
constexpr size_t kChunk = 256;

// The status of an entry for the listing; nullopt when it is left out
// (vanished meanwhile, or a link: its type was unknown, or it became one).
std::optional<struct stat> ListedStatus(int dfd, const char* name) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return st;
}

EntryStatus ReadStatus(int dfd, const char* name) {
  auto st = ListedStatus(dfd, name);
  if (!st) return {};
  return {true, st->st_mode, st->st_size, st->st_mtim};
}

Error ReadDirError(std::string_view op, std::string_view path, int err) {
  Error e = OpenError(op, path, err);
  return e.Is(ErrSymlinkNotAllowed) ? e : e.Wrap("read directory");
}

}  // namespace

Result<std::vector<FileInfo>> FileManager::ListFilesAt(std::string_view dirPath) const {
  std::vector<FileInfo> out;
  auto ok = VisitFilesAt(dirPath, [&](std::string_view name, const struct stat& st) {
    out.push_back(FileInfoFromStat(name, st));
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Status FileManager::VisitFilesAt(std::string_view dirPath, const EntryVisitor& visit) const {
  const auto shared = dir();
  std::string display;  // the folder as error texts name it
  std::string rel;
  if (dirPath.empty()) {
    display = *shared;
    if (display.empty()) return Fail(ReadDirError("open", "", ENOENT));
  } else {
    if (auto ok = validateFilename(dirPath); !ok) return Fail(ok.error());
    display = JoinPath(*shared, dirPath);
    rel = CleanPath(dirPath);
    // A path that cannot be made absolute is not reported here; the
    // containment check then has nothing to compare and passes.
    auto absShared = AbsPath(*shared);
    auto absFull = AbsPath(display);
    if (absShared && absFull) {
      auto r = RelPath(*absShared, *absFull);
      if (!r || *r == ".." || r->starts_with("../")) return Fail("path traversal detected");
    }
    if (auto ok = CheckNoSymlinks(*shared, dirPath); !ok) return Fail(ok.error());
  }

  int fd = OpenInShare(*shared, rel, O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(ReadDirError("open", display, -fd));
  UniqueFd at(fd);
  struct stat st;
  if (::fstat(at.get(), &st) != 0) return Fail(ReadDirError("open", display, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ReadDirError("readdirent", display, ENOTDIR));
  UniqueFd folder(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Fail(ReadDirError("open", display, errno));
  const int dfd = folder.get();

  // Read everything first, then sort; links and hidden entries are left
  // out as they are read.
  FolderNames names;
  if (int err = names.Read(dfd); err != 0) return Fail(ReadDirError("readdirent", display, err));
  names.Sort();
  const size_t count = names.size();

  if (count < kSplitAt) {
    for (size_t i = 0; i < count; ++i) {
      if (auto st = ListedStatus(dfd, names.CName(i))) visit(names.Name(i), *st);
    }
    return {};
  }

  const size_t chunks = (count + kChunk - 1) / kChunk;
  std::vector<EntryStatus> status(count);
  auto done = std::make_unique<std::atomic<bool>[]>(chunks);
  std::atomic<size_t> next{0};  // the first chunk nobody has claimed
  auto readChunk = [&](size_t c, int at) {
    for (size_t i = c * kChunk, end = std::min(count, i + kChunk); i < end; ++i)
      status[i] = ReadStatus(at, names.CName(i));
    done[c].store(true, std::memory_order_release);
  };
  size_t written = 0;  // chunks handed to visit
  auto writeReady = [&] {
    for (; written < chunks && done[written].load(std::memory_order_acquire); ++written) {
      for (size_t i = written * kChunk, end = std::min(count, i + kChunk); i < end; ++i) {
        if (!status[i].listed) continue;
        struct stat st{};
        st.st_mode = status[i].mode;
        st.st_size = status[i].size;
        st.st_mtim = status[i].mtim;
        visit(names.Name(i), st);
      }
    }
  };

  // The helper lives only for this listing; should visit throw, it is
  // stopped after its chunk and joined.
  std::optional<std::jthread> helper;
  try {
    helper.emplace([&](std::stop_token stop) {
      // Its own open of the folder: each status read takes a reference on
      // the descriptor's file, and two threads taking turns on one
      // reference count would slow each other's every read.
      UniqueFd own(::openat(dfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      const int at = own.valid() ? own.get() : dfd;
      for (size_t c; !stop.stop_requested() && (c = next.fetch_add(1)) < chunks;) readChunk(c, at);
    });
  } catch (const std::system_error&) {
    // No thread to be had: this thread reads every chunk.
  }
  for (size_t c; (c = next.fetch_add(1)) < chunks;) {
    readChunk(c, dfd);
    writeReady();
  }
  if (helper) helper->join();  // the chunk it still reads
  writeReady();
  return {};
}

}  // namespace pelmor::fileops
