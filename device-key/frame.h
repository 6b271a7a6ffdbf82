// The process frame of the device-key helper: one request read from a file
// descriptor, one answer or the error line written back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/io.h"
#include "device-key/contract/key_store.h"
#include "device-key/error_line.h"
#include "device-key/privilege.h"

namespace ostrel {

// Inputs longer than this many bytes are refused.
inline constexpr std::size_t kInputLimit = 16384;

// A request that is not whole (its end of file read) this long after the
// run started is refused: a host that never closes its end, or one that
// never stops writing, gets the error line rather than a helper that waits
// for ever.
inline constexpr std::chrono::seconds kInputTime{10};

// The answer to one complete input: refuses one over the limit, decodes the
// request, runs it on `store` and encodes the result. Throws on any failure.
std::string respond(const Input& input, KeyStore& store);

// One whole exchange: reads `in` to its end, by `inputDeadline` at most,
// writes the answer to `out` and returns 0, or writes the error line to
// `err` and returns 1. Every failure ends here. It reads only once the
// run's privileged group is given up for good, which `groupGone` proves.
int serve(int in, int out, int err, KeyStore& store, GroupGivenUp groupGone,
          Clock::time_point inputDeadline = Clock::now() + kInputTime) noexcept;

// The run's key store, and that the privileged group is given up, which
// reading the request needs.
struct OpenedKeyStore {
  std::unique_ptr<KeyStore> store;
  GroupGivenUp groupGone;
};

// Makes the run's key store: called once, before the request is read.
using KeyStoreOpener = std::function<OpenedKeyStore()>;

// serve() on the process's standard streams, with kInputTime from now for
// the request. The streams are put in order first
// (common/process_start.h); then `open` makes the key store, which opens
// what it needs (the TPM's device) with its number clear of the standard
// streams, and gives the privileged group up, before a byte of the request
// is read. While it runs,
// descriptors 1 and 2 point at /dev/null, so that nothing a library prints
// reaches the host; a closed pipe is an ordinary failure of the write
// (writeAll), never SIGPIPE. A store that cannot be made is the error line.
int serveProcess(const KeyStoreOpener& open) noexcept;

}  // namespace ostrel
