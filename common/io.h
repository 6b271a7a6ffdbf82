// Reading a descriptor to its end, writing all of an answer and waiting for
// a descriptor within a deadline, as every program here does with its
// standard streams, its children's pipes and its TPM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/deadline.h"

namespace ostrel {

// Everything read from a descriptor up to end of file: its first `kept.size()`
// bytes and the count of all of them.
struct Input {
  std::string kept;
  std::uint64_t size = 0;
};

// Reads `fd` to end of file, keeping at most `keep` bytes, through
// interruptions, waiting for what is to come until `deadline` at most
// (none: without end), whatever else shares the descriptor: a read that
// blocks because another reader took what was there is interrupted at the
// deadline (by a signal, SIGRTMIN, sent to this thread only while it
// reads). Throws std::system_error when reading fails, with ETIMEDOUT when
// the deadline passes before the end: a writer that never closes its end,
// or one that never stops (/dev/zero).
Input readToEnd(int fd, std::size_t keep, std::optional<Clock::time_point> deadline = std::nullopt);

// Writes all of `bytes` to `fd`, through interruptions, and on a
// non-blocking `fd` through a full pipe, until `deadline` at most (none:
// as long as a blocking descriptor would). A reader that has gone is a
// failed write, never SIGPIPE; so is a file at its size limit
// (RLIMIT_FSIZE), never SIGXFSZ. False when a write fails or the deadline
// passes: the caller decides what a lost answer means.
bool writeAll(int fd, std::string_view bytes,
              std::optional<Clock::time_point> deadline = std::nullopt) noexcept;

// What a wait for a descriptor came to.
enum class Readiness {
  ready,     // ready for what was asked, or with an error or hang-up that the next call reports
  deadline,  // the deadline passed first
  failed,    // poll itself failed
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes (none: without end), through interruptions, each of which waits
// again for what is left.
Readiness awaitReady(int fd, short events, std::optional<Clock::time_point> deadline) noexcept;

}  // namespace ostrel
