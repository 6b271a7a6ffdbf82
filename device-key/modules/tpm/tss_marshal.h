// TSS marshalling into and out of byte buffers of our own.
#pragma once

#include <tss2/tss2_mu.h>
#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/tpm_crypto.h"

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

// A public area, marshalled (TPMT_PUBLIC); empty when it does not marshal.
inline Bytes marshalledPublic(const TPMT_PUBLIC& area) {
  return marshalled(area, Tss2_MU_TPMT_PUBLIC_Marshal);
}

// `bytes` as the TSS function `fn` unmarshals them, when they are one whole
// value and nothing after it; empty otherwise.
template <class T>
std::optional<T> unmarshalled(std::span<const std::uint8_t> bytes,
                              TSS2_RC (*fn)(const uint8_t*, size_t, size_t*, T*)) {
  T value{};
  size_t offset = 0;
  if (fn(bytes.data(), bytes.size(), &offset, &value) != TSS2_RC_SUCCESS || offset != bytes.size())
    return std::nullopt;
  return value;
}

// The same, or KeyStoreError naming `what`.
template <class T>
T unmarshalWhole(std::span<const std::uint8_t> bytes,
                 TSS2_RC (*fn)(const uint8_t*, size_t, size_t*, T*), const char* what) {
  auto value = unmarshalled(bytes, fn);
  if (!value) throw KeyStoreError(what);
  return *value;
}

// A TPM name by `alg`: the algorithm's identifier, then its digest of
// `data`. Empty when `alg` is not SHA-256, SHA-384 or SHA-512.
inline Bytes nameBy(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data) {
  const Bytes digest = tpmDigest(alg, data);
  if (digest.empty()) return {};
  Bytes name = {static_cast<std::uint8_t>(alg >> 8), static_cast<std::uint8_t>(alg & 0xff)};
  name.insert(name.end(), digest.begin(), digest.end());
  return name;
}

// The name of an object whose public area is `area`: nameBy its name
// algorithm of the marshalled area. Empty when the area does not marshal,
// or its name algorithm is not one of nameBy's.
inline Bytes objectName(const TPMT_PUBLIC& area) {
  const Bytes bytes = marshalledPublic(area);
  if (bytes.empty()) return {};
  return nameBy(area.nameAlg, bytes);
}

}  // namespace ostrel
