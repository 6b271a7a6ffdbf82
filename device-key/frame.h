// The process frame of the device-key helper: one request read from a file
// descriptor, one answer or the error line written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device-key/contract/key_store.h"
#include "device-key/error_line.h"

namespace ostrel {

// Inputs longer than this many bytes are refused.
inline constexpr std::size_t kInputLimit = 16384;

// Everything read from a descriptor up to end of file: its first `kept.size()`
// bytes and the count of all of them.
struct Input {
  std::string kept;
  std::uint64_t size = 0;
};

// Reads `fd` to end of file, keeping at most `keep` bytes. Throws
// std::system_error when reading fails.
Input readToEnd(int fd, std::size_t keep);

// Writes all of `bytes` to `fd`. Throws std::system_error when writing fails.
void writeAll(int fd, std::string_view bytes);

// The answer to one complete input: refuses one over the limit, decodes the
// request, runs it on `store` and encodes the result. Throws on any failure.
std::string respond(const Input& input, KeyStore& store);

// One whole exchange: reads `in` to its end, writes the answer to `out` and
// returns 0, or writes the error line to `err` and returns 1. Every failure
// ends here.
int serve(int in, int out, int err, KeyStore& store) noexcept;

// serve() on the process's standard streams. While it runs, descriptors 1 and
// 2 point at /dev/null, so that nothing a library prints reaches the host;
// SIGPIPE is ignored, so that a closed pipe is an ordinary failure.
int serveProcess(KeyStore& store) noexcept;

}  // namespace ostrel
