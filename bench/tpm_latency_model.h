// How long a discrete TPM takes over each command, for benchmarks through
// the TPM proxy: a software TPM answers in well under a millisecond, so
// without a model the figures measure little but process start.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrel::harness {

// The modelled time of the command whose code is `code` on a discrete TPM,
// which answered `response` (TPM_RC_SUCCESS: it did the command's work).
std::chrono::microseconds discreteTpmLatency(std::uint32_t code, std::uint32_t response = 0);

}  // namespace ostrel::harness
