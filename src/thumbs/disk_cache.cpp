/*
 * Stores thumbnails as files in one folder and keeps an in-memory index under a mutex. The index
 * is a map from file name to size and list position, plus a list in use order. Open scans the
 * folder once and rebuilds the index; Put writes a temporary file, renames it into place, then
 * inserts and evicts; Get refreshes the use order and reads the file outside the lock. Every
 * change to the index goes through insertLocked, eraseLocked or evictLocked, so total_ always
 * equals the sum of the indexed sizes.
 */
#include "thumbs/disk_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pelmor::thumbs {

namespace {

constexpr std::string_view kTempMark = ".tmp-";

// Creates each prefix that ends before a slash, then the full path, and treats an existing folder
// as fine. For "/a/b" it tries "/a" and then "/a/b".
Status MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", part, errno));
  }
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(Error::FromErrno("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string DefaultCacheDir(const char* xdgCacheHome, const char* home) {
  // Only absolute values count; a relative or empty variable falls through to the next choice.
  if (xdgCacheHome && xdgCacheHome[0] == '/') return std::string(xdgCacheHome) + "/pelmor";
  if (home && home[0] == '/') return std::string(home) + "/.cache/pelmor";
  return "";
}

Result<std::unique_ptr<DiskCache>> DiskCache::Open(std::string dir, int64_t maxBytes) {
  if (auto st = MakeDirs(dir); !st) return Fail(st.error());
  std::unique_ptr<DiskCache> c(new DiskCache(std::move(dir), maxBytes));
  DIR* d = ::opendir(c->dir_.c_str());
  if (!d) return Fail(Error::FromErrno("open", c->dir_, errno));
  struct Found {
    std::string name;
    int64_t size;
    timespec mtime;
  };
  std::vector<Found> found;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    std::string path = c->dir_ + "/" + name;
    if (name.find(kTempMark) != std::string::npos) {
      ::unlink(path.c_str());  // a write that never finished
      continue;
    }
    // Only names that parse as a thumbnail key and are regular files, not links, are indexed.
    // Anything else in the folder is left in place and outside the budget.
    if (!ThumbKey::FromFileName(name)) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({name, static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  std::lock_guard lock(c->mu_);
  for (const auto& f : found) c->insertLocked(f.name, f.size);  // the newest ends up in front
  // Evicting right after the scan deletes the oldest files when the folder holds more than
  // maxBytes.
  c->evictLocked();
  return c;
}

std::optional<std::string> DiskCache::Get(const ThumbKey& key) {
  const std::string name = key.FileName();
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    // splice moves the list node itself, so the iterator stored in the entry stays valid.
    order_.splice(order_.begin(), order_, it->second.pos);
  }
  // Read outside the lock; an entry evicted meanwhile is simply a miss.
  auto bytes = ReadAll(dir_ + "/" + name);
  if (!bytes) {
    std::lock_guard lock(mu_);
    // A failed read drops the entry from the index and takes its size off the total; the file is
    // not unlinked here.
    eraseLocked(name);
    return std::nullopt;
  }
  return std::move(*bytes);
}

Status DiskCache::Put(const ThumbKey& key, std::string_view bytes) {
  const std::string name = key.FileName();
  const int64_t size = static_cast<int64_t>(bytes.size());
  if (size > maxBytes_) return {};  // would evict everything and itself
  // mkostemp replaces the six Xs. The name carries kTempMark, so Open removes the file if the
  // process stops before the rename.
  std::string tmp = dir_ + "/" + name + std::string(kTempMark) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("create", tmp, errno));
  auto written = WriteAll(fd, bytes, tmp);
  ::close(fd);
  const std::string path = dir_ + "/" + name;
  // rename replaces an existing file of the same name in one step, so a concurrent reader gets the
  // old file or the new one whole.
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = Fail(Error::FromErrno2("rename", tmp, path, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  std::lock_guard lock(mu_);
  insertLocked(name, size);
  evictLocked();
  return {};
}

int64_t DiskCache::TotalBytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

void DiskCache::insertLocked(const std::string& name, int64_t size) {
  // Erasing first keeps total_ exact when a name is stored again: 10 bytes and then 12 bytes
  // leaves 12, not 22.
  eraseLocked(name);
  order_.push_front(name);
  entries_.emplace(name, Entry{size, order_.begin()});
  total_ += size;
}

void DiskCache::eraseLocked(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  total_ -= it->second.size;
  order_.erase(it->second.pos);
  entries_.erase(it);
}

void DiskCache::evictLocked() {
  // Evicts from the back, the least recently used, and the entry leaves the index whatever unlink
  // returns.
  while (total_ > maxBytes_ && !order_.empty()) {
    // Copied because eraseLocked destroys the list node that order_.back() refers to.
    std::string victim = order_.back();
    ::unlink((dir_ + "/" + victim).c_str());
    eraseLocked(victim);
  }
}

}  // namespace pelmor::thumbs
