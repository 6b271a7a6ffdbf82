// The room that a test which bounds a time gives beyond what the code
// promises: what the code does not control and a loaded two-core machine
// stretches. A bound is the promise plus one of these, never a figure that
// a quiet machine happens to meet.
#pragma once

#include <chrono>

namespace ostrel::harness {

// A program timed from outside (from before its spawn to its end being
// read): the spawn, the loader, a sanitizer's or an emulator's start-up,
// and the scheduling of both processes.
inline constexpr std::chrono::milliseconds kOutsideRoom{3000};

// A wait inside the test's own process (a child forked and waited for, a
// deadline of a poll): the scheduling of a woken process.
inline constexpr std::chrono::milliseconds kWakeRoom{1000};

}  // namespace ostrel::harness
