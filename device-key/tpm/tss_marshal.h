// TSS marshalling into a byte buffer of our own.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include "device-key/contract/key_store.h"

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

}  // namespace ostrel
