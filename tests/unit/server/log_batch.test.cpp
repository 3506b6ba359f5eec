// The batched writer of the request log, writing into a pipe.

#include "server/log_batch.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;

// Collects everything written into its pipe.
class PipeReader {
 public:
  PipeReader() {
    EXPECT_EQ(::pipe(fds_), 0);
    reader_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PipeReader() {
    CloseWriter();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  int writer() const { return fds_[1]; }
  void CloseWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  std::string Got() {
    std::lock_guard lock(mutex_);
    return got_;
  }
  // Waits until at least size bytes arrived.
  bool WaitFor(size_t size, std::chrono::milliseconds limit = 3s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (Got().size() < size) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Waits for everything written before the pipe closes.
  void Join() {
    CloseWriter();
    reader_.join();
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::string got_;
};

TEST(LogBatchTest, EveryLineFromManyThreadsArrivesWholeAndInOrder) {
  PipeReader pipe;
  constexpr int kThreads = 4, kLines = 2000;
  {
    LogBatch batch(pipe.writer(), 10s);  // only the bound and the end write
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) batch.Append("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
      });
    for (auto& w : writers) w.join();
  }  // the destructor writes the rest
  pipe.Join();
  std::vector<int> next(kThreads, 0);
  std::string all = pipe.Got();
  size_t at = 0, lines = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(all.substr(at, end - at).c_str(), "t%d %d", &t, &i), 2) << all.substr(at, end - at);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

TEST(LogBatchTest, LinesLeaveAfterTheDelayOnFlushOrPastTheBound) {
  PipeReader pipe;
  {
    LogBatch quick(pipe.writer(), 20ms);
    quick.Append("soon\n");
    EXPECT_TRUE(pipe.WaitFor(5, 2s));
    EXPECT_EQ(pipe.Got(), "soon\n");
  }
  LogBatch slow(pipe.writer(), 60s);
  slow.Append("held\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pipe.Got(), "soon\n");  // waits for its delay
  slow.Flush();
  EXPECT_TRUE(pipe.WaitFor(10, 2s));
  EXPECT_EQ(pipe.Got(), "soon\nheld\n");
  // Past the bound the buffer is written without waiting for the delay.
  std::string big(LogBatch::kMaxBuffered, 'x');
  slow.Append(big);
  EXPECT_TRUE(pipe.WaitFor(10 + big.size(), 2s));
}

}  // namespace
}  // namespace pelmor::server
