// What the two modules (attestation_module.cpp, signing_module.cpp) share
// at the C boundary: the target they are handed, and their results copied
// out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "device-key/contract/key_store.h"
#include "device-key/contract/tpm_module.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

// The TPM of `target`, whose device stays the caller's.
inline TpmTarget tpmTargetOf(const OstrelTpmTarget& target) {
  return TpmTarget{.tcti = target.device < 0 && target.tcti ? target.tcti : "",
                   .device = target.device,
                   .watch = target.watch};
}

// `bytes` into `out`, its size into `*size`; without a size, `bytes` must
// fill `out` exactly. False when it does not fit.
template <std::size_t N>
bool copyOut(const Bytes& bytes, std::uint8_t (&out)[N], std::size_t* size) {
  if (bytes.size() > N || (size == nullptr && bytes.size() != N)) return false;
  std::copy(bytes.begin(), bytes.end(), out);
  if (size) *size = bytes.size();
  return true;
}

}  // namespace ostrel
