/*
 * Keeps inotify watches on every folder from the shared folder down to folders whose cached
 * answers must be dropped on change, counting holders so a folder needed by several names is
 * watched once. OpenChain opens the chain beneath the shared root, Hold turns those descriptors
 * into watches or only counts up ones already watched, and Release counts down and removes a watch
 * at zero. folders_ maps a folder to its watch and count and byWd_ maps back; the two always
 * change together. ReadWaiting drains notices without the maps, and Decode turns them into changed
 * names.
 */
#include "fileops/share_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "fileops/safe_open.h"

namespace pelmor::fileops {

namespace {

// What may change an entry named in a folder, or the folder itself.
constexpr uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// The empty folder is the shared folder itself: ("", "x") gives "x", ("a/b", "x") gives "a/b/x".
std::string Join(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

}  // namespace

// Keeps each prefix ending before a slash, plus the whole: "a/b" gives "", "a", "a/b"; "" gives
// just "".
std::vector<std::string> FolderChain(std::string_view folder) {
  std::vector<std::string> out{""};
  size_t pos = 0;
  while (pos < folder.size()) {
    size_t slash = folder.find('/', pos);
    if (slash == std::string_view::npos) slash = folder.size();
    out.emplace_back(folder.substr(0, slash));
    pos = slash + 1;
  }
  return out;
}

Result<std::unique_ptr<ShareWatch>> ShareWatch::Open(std::string sharedDir) {
  // Every folder is later opened beneath this one descriptor rather than by name from the top.
  int root = OpenInShare(sharedDir, "", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // OpenInShare reports failure as a negative errno, hence -root.
  if (root < 0) return Fail(Error::FromErrno("open", sharedDir, -root));
  UniqueFd rootFd(root);
  // Non-blocking so ReadWaiting can drain the queue and stop at EAGAIN instead of waiting.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("inotify_init1", sharedDir, errno));
  return std::unique_ptr<ShareWatch>(new ShareWatch(std::move(sharedDir), std::move(rootFd), UniqueFd(fd)));
}

// Element i of the result is the descriptor for element i of FolderChain(folder), which Hold
// relies on; the first folder that fails to open ends the call with an error naming its full path.
Result<ShareWatch::OpenedChain> ShareWatch::OpenChain(std::string_view folder) const {
  OpenedChain out;
  for (const auto& rel : FolderChain(folder)) {
    int dir = OpenBeneath(root_.get(), rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Fail(Error::FromErrno("open", Join(dir_, rel), -dir));
    out.emplace_back(dir);
  }
  return out;
}

Status ShareWatch::addFolder(const std::string& rel, int fd) {
  // The folder opened, not whatever its name leads to by now; the path
  // through /proc resolves without the disk.
  const std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
  // The mask adds IN_ONLYDIR and IN_EXCL_UNLINK, so only a folder is watched and entries already
  // unlinked raise no notices.
  int wd = ::inotify_add_watch(notify_.get(), viaFd.c_str(), kMask);
  if (wd < 0) return Fail(Error::FromErrno("inotify_add_watch", Join(dir_, rel), errno));
  folders_[rel] = Folder{wd, 1};
  byWd_[wd] = rel;
  return {};
}

// Takes the watch out of the kernel and out of both maps; a folder not watched is ignored.
void ShareWatch::dropFolder(const std::string& rel) {
  auto it = folders_.find(rel);
  if (it == folders_.end()) return;
  ::inotify_rm_watch(notify_.get(), it->second.wd);
  byWd_.erase(it->second.wd);
  folders_.erase(it);
}

Status ShareWatch::Hold(std::string_view folder, OpenedChain* opened) {
  const auto chain = FolderChain(folder);
  // Without descriptors nothing new can be watched, so every folder must already be held before
  // any count is raised.
  if (!opened) {
    for (const auto& rel : chain)
      if (!folders_.contains(rel)) return Fail("folder not watched yet", ErrorKind::NotFound);
  } else if (opened->size() != chain.size()) {
    return Fail("folders opened for another name");
  }
  // Folders already watched gain a count; the others get a new watch with count 1 from their
  // opened descriptor.
  for (size_t i = 0; i < chain.size(); ++i) {
    auto it = folders_.find(chain[i]);
    if (it != folders_.end()) {
      ++it->second.refs;
      continue;
    }
    if (auto added = addFolder(chain[i], (*opened)[i].get()); !added) {
      for (size_t j = 0; j < i; ++j) Release(chain[j]);
      return added;
    }
  }
  return {};
}

// Folders missing from folders_, such as those Decode forgot after the kernel ended their watch,
// are skipped.
void ShareWatch::Release(std::string_view folder) {
  for (const auto& rel : FolderChain(folder)) {
    auto it = folders_.find(rel);
    if (it == folders_.end()) continue;
    if (--it->second.refs == 0) dropFolder(rel);
  }
}

std::string ShareWatch::ReadWaiting() const {
  std::string out;
  // Aligned for inotify_event; one read may return several whole notices.
  alignas(inotify_event) char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(notify_.get(), buf, sizeof buf);
    // A signal interrupting the read is retried; EAGAIN or end stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> ShareWatch::Decode(std::string_view notices) {
  std::vector<std::string> out;
  // Each notice is a fixed inotify_event followed by ev.len name bytes.
  for (size_t off = 0; off + sizeof(inotify_event) <= notices.size();) {
    inotify_event ev;
    // Copied out because the notice's offset within the string need not be aligned for the struct.
    std::memcpy(&ev, notices.data() + off, sizeof ev);
    if (off + sizeof ev + ev.len > notices.size()) break;  // never: the kernel gives whole notices
    // The name is padded with zero bytes.
    const std::string_view name(notices.data() + off + sizeof ev, ::strnlen(notices.data() + off + sizeof ev, ev.len));
    off += sizeof(inotify_event) + ev.len;
    // Queue overflow: "" tells the caller every cached answer must go.
    if (ev.mask & IN_Q_OVERFLOW) {
      out.emplace_back();
      continue;
    }
    auto it = byWd_.find(ev.wd);
    if (it == byWd_.end()) continue;  // a watch already given up
    // A notice with a name is about one entry in the folder, e.g. watch "a" with name "x" gives
    // "a/x"; the folder's own notices name the folder, covering all below it.
    if (ev.len > 0 && !(ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
      out.push_back(Join(it->second, name));
    } else {
      out.push_back(it->second);
      // The kernel ended this watch (the folder is gone): forget it, so a
      // later Hold watches whatever carries the name then.
      if (ev.mask & IN_IGNORED) {
        // folders_ is erased first because its key is the string held by the byWd_ entry erased
        // next.
        folders_.erase(it->second);
        byWd_.erase(it);
      }
    }
  }
  return out;
}

}  // namespace pelmor::fileops
