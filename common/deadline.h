// Deadlines on the monotonic clock, as poll(2) takes what is left of them.
#pragma once

#include <chrono>

namespace ostrel {

using Clock = std::chrono::steady_clock;

// The milliseconds left until `deadline`, rounded up, so that a wait for
// them never ends before it; 0 once it has passed.
inline int millisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace ostrel
