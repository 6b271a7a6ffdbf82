// P-256 helpers over OpenSSL that the key stores share.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <span>

#include "device-key/contract/key_store.h"

namespace ostrel {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The DER that OpenSSL's `i2d` function writes for `value`, in a buffer of
// our own. Throws KeyStoreError when it writes none.
template <class T>
Bytes toDer(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* der = nullptr;
  const int length = i2d(value, &der);
  if (length <= 0) throw KeyStoreError("cannot encode DER");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

inline constexpr std::size_t kCoordinateSize = 32;
inline constexpr std::size_t kX963Size = 1 + 2 * kCoordinateSize;

// SHA-256 of `message`.
Bytes sha256(std::span<const std::uint8_t> message);

// Whether the uncompressed point `x963` (65 bytes) has y <= p - y.
bool isCompactRepresentable(std::span<const std::uint8_t> x963);

// The X9.63 uncompressed point of big-endian coordinates, each at most 32
// bytes (shorter ones are left-padded). Throws KeyStoreError otherwise.
Bytes x963Point(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// The DER ECDSA-Sig-Value of big-endian r and s. Throws KeyStoreError when
// either is longer than 32 bytes.
Bytes derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// The OpenSSL public key for an X9.63 point; throws KeyStoreError when it is
// not a point on P-256.
EvpPkey publicKeyFromX963(std::span<const std::uint8_t> x963);

// Whether `der` is a valid signature by `x963` over SHA-256 of `message`.
bool verifySignature(std::span<const std::uint8_t> x963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> der);

}  // namespace ostrel
