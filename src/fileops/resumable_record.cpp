// The on-disk record of a resumable upload: "<id>.json" in the hidden
// folder, replaced by a rename of a fully written and synced "<id>.json.new".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "fileops/resumable_store.h"

namespace pelmor::fileops {

// Reads "<id>.json" and refuses a link under that name. Reading stops once the text passes 64 KiB,
// the JSON is parsed without exceptions, and the record must hold 0 ≤ offset ≤ length; length 100
// with offset 120 is malformed. The id comes from the argument, not from the file.
Result<UploadRecord> ReadUploadRecord(int dir, std::string_view id) {
  const std::string leaf = std::string(id) + ".json";
  int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", leaf, errno));
  UniqueFd file(fd);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", leaf, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each append, so a record of exactly 65536 bytes still passes.
    if (text.size() > 64 * 1024) return Fail("read " + leaf + ": record too large");
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("read " + leaf + ": malformed record");
  // at() throws for a missing key and get() for a wrong type; both derive from json::exception and
  // become the same error.
  try {
    UploadRecord rec;
    rec.id = std::string(id);
    rec.folder = j.at("folder").get<std::string>();
    rec.name = j.at("name").get<std::string>();
    rec.length = j.at("length").get<int64_t>();
    rec.offset = j.at("offset").get<int64_t>();
    rec.updated = j.at("updated").get<int64_t>();
    if (rec.length < 0 || rec.offset < 0 || rec.offset > rec.length)
      return Fail("read " + leaf + ": malformed record");
    return rec;
  } catch (const nlohmann::json::exception&) {
    return Fail("read " + leaf + ": malformed record");
  }
}

// The record goes to "<id>.json.new", created with mode 0600 and truncated, so a leftover from an
// earlier attempt is overwritten. On any failure the ".new" file is unlinked and the previous
// "<id>.json" stays as it was.
Status WriteUploadRecord(int dir, const UploadRecord& rec) {
  nlohmann::json j = {{"folder", rec.folder},
                      {"name", rec.name},
                      {"length", rec.length},
                      {"offset", rec.offset},
                      {"updated", rec.updated}};
  const std::string text = j.dump();
  const std::string leaf = rec.id + ".json";
  const std::string tmp = leaf + ".new";
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", tmp, errno));
  UniqueFd file(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlinkat(dir, tmp.c_str(), 0);
      return Fail(Error::FromErrno("write", tmp, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The rename runs only after fdatasync succeeded, so the record under its final name has its
  // data on disk. errno is from whichever call failed.
  if (::fdatasync(file.get()) != 0 || ::renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(Error::FromErrno("write", leaf, err));
  }
  return {};
}

}  // namespace pelmor::fileops
