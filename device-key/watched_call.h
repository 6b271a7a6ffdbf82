// A call into the TPM module made in a child process, which this process
// waits for only as long as the call's own deadlines allow.
//
// On the kernel's TPM device, poll, read and close all wait, without end and
// without a signal that can cut them short, while a command is on the TPM,
// until the kernel's own limit for it (120 s, 300 s for key generation): a
// process that talked to the device itself could not keep its limits. Here
// the child holds the device and talks to the TPM; this process only reads
// the child's deadlines from a pipe and its result from memory they share,
// and when a deadline passes it kills the child and goes without waiting
// for it. The kernel lets the child go when it is done with the command.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

#include "common/descriptor.h"
#include "device-key/contract/key_store.h"

namespace ostrel {

// A deadline of the call's passed: the TPM did not answer in time.
class WatchedCallTimedOut final : public KeyStoreError {
 public:
  WatchedCallTimedOut() : KeyStoreError("the TPM did not answer in time") {}
};

// Runs `call` in a child process and answers the status that it returns.
// The child keeps only the descriptor `keep` (none for none), which this
// process closes on every path as soon as the child has it, and the watch
// it is handed, with /dev/null as its standard streams; it is killed when this
// process ends. `call` gets the watch (the write end of a pipe, on which it
// reports its deadlines as tpm_module.h describes) and a buffer of
// `result.size()` bytes that this process copies into `result` when the
// call returns. Before the first report the child has `firstLimit`. Throws
// WatchedCallTimedOut when a deadline passes (the child is then killed and
// left to the kernel), and KeyStoreError when the child cannot be made and
// when it ends without returning.
int callWatched(std::span<std::byte> result, Descriptor keep,
                const std::function<int(int watch, std::span<std::byte> result)>& call,
                std::chrono::milliseconds firstLimit);

}  // namespace ostrel
