// TSS marshalling into a byte buffer of our own.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <tss2/tss2_mu.h>

#include "device-key/contract/key_store.h"
#include "device-key/p256/p256.h"

namespace ostrel {

// `value` as the TSS function `fn` marshals it (a TPM2B with its size
// prefix, a TPMT without); empty when it does not marshal.
template <class T>
Bytes marshalled(const T& value, TSS2_RC (*fn)(const T*, uint8_t*, size_t, size_t*)) {
  Bytes out(sizeof(T) + 2);
  size_t offset = 0;
  if (fn(&value, out.data(), out.size(), &offset) != TSS2_RC_SUCCESS) return {};
  out.resize(offset);
  return out;
}

// The name of an object whose public area is `area` with the name
// algorithm SHA-256: the algorithm's identifier, then SHA-256 of the
// marshalled area. Empty when the area does not marshal.
inline Bytes objectName(const TPMT_PUBLIC& area) {
  const Bytes marshalledArea = marshalled(area, Tss2_MU_TPMT_PUBLIC_Marshal);
  if (marshalledArea.empty()) return {};
  Bytes name = {TPM2_ALG_SHA256 >> 8, TPM2_ALG_SHA256 & 0xff};
  const Bytes digest = sha256(marshalledArea);
  name.insert(name.end(), digest.begin(), digest.end());
  return name;
}

}  // namespace ostrel
