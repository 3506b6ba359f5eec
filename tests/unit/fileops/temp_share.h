#pragma once
// A throwaway shared folder for the file manager's tests, with small helpers
// to lay out files, folders and links in it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <memory>
#include <span>
#include <vector>

#include "fileops/file_manager.h"

namespace pelmor::fileops::testing {

class TempShare {
 public:
  TempShare() {
    char tmpl[] = "/tmp/pelmor-fileops-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempShare() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempShare(const TempShare&) = delete;
  TempShare& operator=(const TempShare&) = delete;

  // The folder that holds the share and anything "outside" it.
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void Dir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  void File(const std::string& rel, const std::string& content = "") const {
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, path(rel));
  }
  void Fifo(const std::string& rel) const { ::mkfifo(path(rel).c_str(), 0644); }
  void SetModified(const std::string& rel, time_t sec, long nsec) const {
    timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, path(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }

  bool Exists(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  std::string Read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every entry of a folder, hidden ones included, sorted.
  std::vector<std::string> Entries(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path(rel)))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string root_;
};

// A source that hands out the string, at most `chunk` bytes per read.
inline ReadFn FromString(std::string data, size_t chunk = SIZE_MAX) {
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, chunk](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

}  // namespace pelmor::fileops::testing
