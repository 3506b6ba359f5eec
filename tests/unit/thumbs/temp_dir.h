#pragma once
// A throwaway folder for the thumbnail tests, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

namespace pelmor::thumbs::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/pelmor-thumbs-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // The names directly inside the folder.
  std::set<std::string> Names(const std::string& rel = "") const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? path_ : *this / rel))
      out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace pelmor::thumbs::testing
