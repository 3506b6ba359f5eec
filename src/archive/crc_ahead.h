#pragma once
// Reads a file's CRC-32 on a thread of its own while the stream sends the
// file before it, so that when the file's turn comes its descriptor is
// known and its data can go by the zero-copy path; the pages read here are
// then still in the cache. One file at a time: the sender collects the
// result before it hands over the next, so memory stays one read buffer.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace pelmor::archive {

// The CRC-32 of the first `size` bytes of fd, read from offset 0. Fails when
// the file holds fewer bytes (it shrank) or when `stop` is set. `name` is
// for messages.
Result<uint32_t> ReadFileCrc(int fd, uint64_t size, const std::string& name, std::vector<char>& buf,
                             const std::atomic<bool>* stop = nullptr);

class CrcAhead {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  CrcAhead() = default;
  // Stops a read under way (its result is not wanted) and ends the thread.
  ~CrcAhead();
  CrcAhead(const CrcAhead&) = delete;
  CrcAhead& operator=(const CrcAhead&) = delete;

  // The entry handed over and not yet taken, or kNone.
  size_t Index() const { return index_; }
  // Starts reading entry `index`'s CRC from fd (owned from here on). Only
  // when Index() is kNone.
  void Start(size_t index, UniqueFd fd, uint64_t size, std::string name);
  // Waits for the entry handed over and gives its CRC; Index() is kNone after.
  Result<uint32_t> Take();

 private:
  void Run();

  std::thread thread_;  // started with the first job
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  size_t index_ = kNone;  // only the sender's thread reads or writes it
  // The job and its answer, under mutex_.
  bool posted_ = false;
  UniqueFd fd_;
  uint64_t size_ = 0;
  std::string name_;
  std::optional<Result<uint32_t>> result_;
};

}  // namespace pelmor::archive
