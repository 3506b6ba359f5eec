#pragma once
// The waits between the repeated queries of a browse: the interval starts at
// 4 seconds, each wait is drawn between half and one and a half times it, the
// interval then grows by half up to 60 seconds, and after 15 minutes in all
// the queries stop.

#include <chrono>
#include <functional>
#include <optional>

namespace pelmor::mdns {

class QueryBackoff {
 public:
  // uniform01 draws a number in [0, 1).
  explicit QueryBackoff(std::function<double()> uniform01) : uniform01_(std::move(uniform01)) {}

  // The next wait, or none when the querying has gone on long enough;
  // elapsed is the time since the first query.
  std::optional<std::chrono::milliseconds> Next(std::chrono::steady_clock::duration elapsed);

 private:
  std::function<double()> uniform01_;
  double intervalMs_ = 4000;
};

}  // namespace pelmor::mdns
