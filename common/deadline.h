// Deadlines on the monotonic clock, as poll(2) takes what is left of them.
#pragma once

#include <chrono>
#include <climits>

namespace ostrel {

using Clock = std::chrono::steady_clock;

// The time point `wait` from now, or the last one the clock has where that
// lies beyond it, so that no wait, however long, wraps round into the past.
inline Clock::time_point deadlineIn(std::chrono::milliseconds wait) {
  const Clock::time_point now = Clock::now();
  if (wait <= std::chrono::milliseconds::zero()) return now;
  if (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now) <= wait)
    return Clock::time_point::max();
  return now + wait;
}

// The milliseconds left until `deadline`, rounded up, so that a wait for
// them never ends before it; 0 once it has passed, and at most INT_MAX
// (about 24 days), so that no deadline, however far, reads as poll's
// "wait forever" (-1): a longer wait is taken in turns.
inline int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace ostrel
