/*
 * Each configuration test gets its own folder under the system temporary directory, and everything
 * in it is removed when the TempDir goes out of scope. Tests write and read whole files there byte
 * for byte, with no text-mode translation. ScopedHome puts the earlier HOME back, or leaves it
 * unset, when its scope ends.
 */
#pragma once
// Small helpers shared by the configuration tests: a scratch folder, a file
// writer, and a scoped HOME.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pelmor::config::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmor-config-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of tmpl in place, so afterwards tmpl names the folder
    // it created; a failure throws instead of leaving path_ empty.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Joins a name under the folder, as in dir / "config.yaml"; it returns a string so the result
  // passes straight to Load, WriteText and ReadText.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets HOME (or unsets it for nullopt) for one scope.
class ScopedHome {
 public:
  explicit ScopedHome(std::optional<std::string> home) {
    // If HOME was absent at construction, old_ stays empty and the destructor unsets HOME instead
    // of setting it to empty text.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pelmor::config::testing
