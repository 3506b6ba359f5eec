#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

// The names of a folder in one buffer, each ending in NUL for fstatat:
// one allocation for all of them instead of one per entry.
struct RawEntry {
  uint32_t offset;
  uint32_t size;
  unsigned char type;
};

// What a listing keeps of an entry's status read ahead on a helper thread.
struct EntryStatus {
  bool listed = false;  // read, and not a link
  mode_t mode = 0;
  off_t size = 0;
  timespec mtim{};
};

// Folders with at least this many entries have the status of their later
// entries read on a second thread while the first ones are written out: a
// status read is most of an entry's cost.
constexpr size_t kSplitAt = 2048;

// The status of an entry for the listing; nullopt when it is left out
// (vanished meanwhile, or a link: its type was unknown, or it became one).
std::optional<struct stat> ListedStatus(int dfd, const char* name) {
  struct stat st;
  if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return st;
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
  fd = ::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ReadDirError("open", display, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(ReadDirError("open", display, err));
  }
  const int dfd = ::dirfd(d);

  // Read everything first, then sort, then filter.
  std::string names;
  std::vector<RawEntry> raw;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        int err = errno;
        ::closedir(d);
        return Fail(ReadDirError("readdirent", display, err));
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    raw.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), e->d_type});
    names.append(name);
    names.push_back('\0');
  }
  auto nameOf = [&names](const RawEntry& e) { return std::string_view(names).substr(e.offset, e.size); };
  std::sort(raw.begin(), raw.end(), [&](const RawEntry& a, const RawEntry& b) { return nameOf(a) < nameOf(b); });

  std::erase_if(raw, [&](const RawEntry& e) { return e.type == DT_LNK || names[e.offset] == '.'; });

  // The later entries' status is read ahead on a helper thread (which
  // lives only for this listing); the first ones are read here and written
  // out meanwhile, which costs about as much as the reads the helper does.
  const size_t split = raw.size() >= kSplitAt ? raw.size() * 2 / 5 : raw.size();
  std::vector<EntryStatus> ahead(raw.size() - split);
  auto readAhead = [&] {
    for (size_t i = 0; i < ahead.size(); ++i) {
      auto st = ListedStatus(dfd, names.data() + raw[split + i].offset);
      if (st) ahead[i] = {true, st->st_mode, st->st_size, st->st_mtim};
    }
  };
  std::optional<std::jthread> helper;
  if (!ahead.empty()) {
    try {
      helper.emplace(readAhead);
    } catch (const std::system_error&) {
      readAhead();  // no thread to be had: read them here
    }
  }
  for (size_t i = 0; i < split; ++i) {
    if (auto st = ListedStatus(dfd, names.data() + raw[i].offset)) visit(nameOf(raw[i]), *st);
  }
  if (helper) helper->join();
  for (size_t i = 0; i < ahead.size(); ++i) {
    if (!ahead[i].listed) continue;
    struct stat st{};
    st.st_mode = ahead[i].mode;
    st.st_size = ahead[i].size;
    st.st_mtim = ahead[i].mtim;
    visit(nameOf(raw[split + i]), st);
  }
  ::closedir(d);
  return {};
}

}  // namespace pelmor::fileops
