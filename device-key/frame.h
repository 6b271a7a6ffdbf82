// The process frame of the device-key helper: one request read from a file
// descriptor, one answer or the error line written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/io.h"
#include "device-key/contract/key_store.h"
#include "device-key/error_line.h"

namespace ostrel {

// Inputs longer than this many bytes are refused.
inline constexpr std::size_t kInputLimit = 16384;

// The answer to one complete input: refuses one over the limit, decodes the
// request, runs it on `store` and encodes the result. Throws on any failure.
std::string respond(const Input& input, KeyStore& store);

// One whole exchange: reads `in` to its end, writes the answer to `out` and
// returns 0, or writes the error line to `err` and returns 1. Every failure
// ends here.
int serve(int in, int out, int err, KeyStore& store) noexcept;

// serve() on the process's standard streams, put in order first
// (common/process_start.h). While it runs, descriptors 1 and 2 point at
// /dev/null, so that nothing a library prints reaches the host; a closed
// pipe is an ordinary failure of the write (writeAll), never SIGPIPE.
int serveProcess(KeyStore& store) noexcept;

}  // namespace ostrel
