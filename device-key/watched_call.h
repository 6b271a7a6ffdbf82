// A call into a TPM module made in a child process, which this process
// waits for only as long as the call's own deadlines allow.
//
// On the kernel's TPM device, poll, read and close all wait, without end and
// without a signal that can cut them short, while a command is on the TPM,
// until the kernel's own limit for it (120 s, 300 s for key generation): a
// process that talked to the device itself could not keep its limits. Here
// the child (common/child.h) holds the device and talks to the TPM; this
// process only reads the child's deadlines from a pipe and its result from
// memory they share, and when a deadline passes it kills the child and goes
// without waiting for it. The kernel lets the child go when it is done with
// the command. The child publishes its result before it lets the device go:
// closing the kernel's device flushes what the file had loaded and waits
// behind every other client's command, which the answer need not wait for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <span>
#include <type_traits>

#include "common/descriptor.h"

namespace ostrel {

// The child's time to start its call before its first report: the module's
// own start-up (loading it, OpenSSL, the TSS) and its first command's
// preparation, none of which waits for the TPM.
inline constexpr std::chrono::milliseconds kWatchedStartLimit{30000};

// The longest deadline that a report may set; one longer counts as this.
// The kernel's own longest limit for a TPM command.
inline constexpr std::chrono::milliseconds kLongestReport{300000};

// What came of a watched call.
struct WatchedCall {
  enum class Failure {
    none,         // the call returned `status`
    cannotStart,  // the child could not be made
    timedOut,     // a deadline passed: the TPM did not answer in time
    noAnswer,     // the child ended without returning (it crashed, say)
  } failure = Failure::none;
  int status = 0;
};

// Runs `call` in a child process and answers what came of it. The child
// keeps only the descriptor `keep` (none for none), which this process
// closes on every path as soon as the child has it, and the watch it is
// handed, with /dev/null as its standard streams; it is killed when this
// process ends. `call` gets the watch (the write end of a pipe, on which it
// reports its deadlines as tpm_module.h describes), `keep`'s number in the
// child (-1 for none) and a buffer of `result.size()` bytes, which this
// process copies into `result` when the call returns. Before the first
// report the child has `firstLimit`. A deadline that passes, and a child
// that ends without returning, leave the child killed and left to the
// kernel, and `result` as it was.
WatchedCall callWatchedBytes(
    std::span<std::byte> result, Descriptor keep,
    const std::function<int(int watch, int kept, std::span<std::byte> result)>& call,
    std::chrono::milliseconds firstLimit = kWatchedStartLimit);

// The same with a result of type `Result`, which crosses from the child in
// its bytes: `call(watch, kept, out)` fills `out`, value-initialised.
template <class Result, class Call>
requires std::is_trivially_copyable_v<Result> && std::is_default_constructible_v<Result> WatchedCall
callWatched(Result& result, Descriptor keep, Call&& call,
            std::chrono::milliseconds firstLimit = kWatchedStartLimit) {
  return callWatchedBytes(
      std::as_writable_bytes(std::span(&result, 1)), std::move(keep),
      [&](int watch, int kept, std::span<std::byte> out) {
        return call(watch, kept, *::new (out.data()) Result{});
      },
      firstLimit);
}

}  // namespace ostrel
