// Retrying TPM work that fails only because the TPM is busy.
#pragma once

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "device-key/modules/tpm/tpm_error.h"

namespace ostrel {

// How long whileBusy keeps trying.
inline constexpr auto kBusyPatience = std::chrono::seconds(5);

// Whether `rc` is the TPM saying that it cannot take the command now but may
// a moment later: it is busy or testing itself, or it is out of room for
// objects or sessions. The last happens when clients share a TPM without a
// resource manager (a simulator), whose few object slots they then compete
// for; the kernel's resource manager (/dev/tpmrm0) never lets it happen.
inline bool isBusy(TSS2_RC rc) {
  switch (rc) {
    case TPM2_RC_RETRY:
    case TPM2_RC_YIELDED:
    case TPM2_RC_TESTING:
    case TPM2_RC_OBJECT_MEMORY:
    case TPM2_RC_OBJECT_HANDLES:
    case TPM2_RC_SESSION_MEMORY:
    case TPM2_RC_SESSION_HANDLES:
    case TPM2_RC_MEMORY:
      return true;
    default:
      return false;
  }
}

// Runs `attempt` again while it fails because the TPM is busy, for
// kBusyPatience at most. Each attempt releases what it loaded before the
// next one starts, and the pauses between attempts are random and grow
// (exponential backoff), so that clients competing for the TPM's object
// slots, each of which needs two at a time, spread out rather than keep one
// another out.
template <class Attempt>
auto whileBusy(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  for (unsigned tries = 0;; ++tries) {
    try {
      return attempt();
    } catch (const TpmError& e) {
      if (!isBusy(e.rc) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    // Seeded only once a pause is needed: most runs never pause, and
    // std::random_device costs its start-up on every run that makes one.
    static std::minstd_rand random(std::random_device{}());
    const unsigned window = 1000u << std::min(tries, 7u);  // up to 128 ms
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % window));
  }
}

}  // namespace ostrel
