/*
 * Turns the current interval into one randomised wait, and grows the interval only when that wait
 * is handed out.
 */
#include "mdns/query_backoff.h"

#include <algorithm>

namespace pelmor::mdns {

std::optional<std::chrono::milliseconds> QueryBackoff::Next(std::chrono::steady_clock::duration elapsed) {
  constexpr double kMaxIntervalMs = 60000;
  constexpr auto kGiveUpAfter = std::chrono::minutes(15);
  // With the interval at 4000 ms and a draw of 0.25, the wait is 4000 × 0.75 = 3000 ms.
  auto wait = std::chrono::milliseconds(static_cast<long long>(intervalMs_ * (0.5 + uniform01_())));
  if (elapsed + wait > kGiveUpAfter) return std::nullopt;
  intervalMs_ = std::min(intervalMs_ * 1.5, kMaxIntervalMs);
  return wait;
}

}  // namespace pelmor::mdns
