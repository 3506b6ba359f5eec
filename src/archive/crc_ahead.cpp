/*
 * Computes a file's CRC-32 with positioned reads, and runs that computation for CrcAhead on a
 * worker thread, one job at a time. Start posts the descriptor, size and name under the mutex,
 * then starts or wakes the thread. Run takes the job and reads without holding the lock, then
 * stores the result and notifies. Take blocks until that result is present. The destructor sets
 * stop_, which ends Run's wait and also cuts a read short through ReadFileCrc's stop flag.
 */
#include "archive/crc_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "archive/crc_cache.h"

namespace pelmor::archive {
namespace {

// Large enough for few system calls, small enough to stay in the CPU's
// cache between the read and the checksum.
constexpr size_t kReadChunk = 256 * 1024;

}  // namespace

Result<uint32_t> ReadFileCrc(int fd, uint64_t size, const std::string& name, std::vector<char>& buf,
                             const std::atomic<bool>* stop) {
  buf.resize(kReadChunk);
  uint32_t crc = 0;
  for (uint64_t off = 0; off < size;) {
    // The flag is checked once per chunk, so a stop takes effect within one 256 KiB read.
    if (stop && stop->load(std::memory_order_relaxed)) return Fail(Error("stopped reading " + name));
    ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), size - off), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", name, errno));
    if (n == 0) return Fail(Error("archive entry changed while sending: " + name));  // shrank
    crc = UpdateCrc32(crc, std::span<const char>(buf.data(), static_cast<size_t>(n)));
    off += static_cast<uint64_t>(n);
  }
  return crc;
}

CrcAhead::~CrcAhead() {
  if (!thread_.joinable()) return;
  stop_ = true;
  {
    std::lock_guard lock(mutex_);
  }
  cv_.notify_all();
  thread_.join();
}

void CrcAhead::Start(size_t index, UniqueFd fd, uint64_t size, std::string name) {
  index_ = index;
  {
    std::lock_guard lock(mutex_);
    fd_ = std::move(fd);
    size_ = size;
    name_ = std::move(name);
    // Cleared so that Take waits for this job's answer, not an earlier one.
    result_.reset();
    posted_ = true;
  }
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Run(); });
  } else {
    cv_.notify_all();
  }
}

Result<uint32_t> CrcAhead::Take() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return result_.has_value(); });
  index_ = kNone;
  return *std::exchange(result_, std::nullopt);
}

void CrcAhead::Run() {
  std::vector<char> buf;
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return posted_ || stop_; });
    if (stop_) return;
    posted_ = false;
    // Moved out so that the worker closes the descriptor before it posts the result.
    UniqueFd fd = std::move(fd_);
    const uint64_t size = size_;
    const std::string name = name_;
    lock.unlock();
    auto crc = ReadFileCrc(fd.get(), size, name, buf, &stop_);
    fd.Reset();
    lock.lock();
    result_ = std::move(crc);
    cv_.notify_all();
  }
}

}  // namespace pelmor::archive
