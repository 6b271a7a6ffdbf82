// What the two modules (module.cpp, sign_module.cpp) share at the C
// boundary: the link they are handed, and their results copied out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "device-key/contract/key_store.h"
#include "device-key/contract/tpm_module.h"
#include "device-key/tpm/tpm_transport.h"

namespace ostrel {

// The TPM of `link`, whose device stays the caller's.
inline TpmLink tpmLinkOf(const OstrelTpmLink& link) {
  return TpmLink{.tcti = link.device < 0 && link.tcti ? link.tcti : "",
                 .device = link.device,
                 .watch = link.watch};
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
