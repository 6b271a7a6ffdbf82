// Reading a descriptor to its end and writing all of an answer, as every
// program here does with its standard streams and its children's pipes.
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
// interruptions, and on a non-blocking `fd` waiting for what is to come.
// Throws std::system_error when reading fails.
Input readToEnd(int fd, std::size_t keep);

// Writes all of `bytes` to `fd`, through interruptions, and on a
// non-blocking `fd` through a full pipe, until `deadline` at most (none:
// as long as a blocking descriptor would). A reader that has gone is a
// failed write, never SIGPIPE. False when a write fails or the deadline
// passes: the caller decides what a lost answer means.
bool writeAll(int fd, std::string_view bytes,
              std::optional<Clock::time_point> deadline = std::nullopt) noexcept;

}  // namespace ostrel
