// P-256 signatures as the TPM's answers are checked: SHA-256, the points
// and DER signatures of the key store's types, and ECDSA verification. Over
// Nettle, which is a fraction of OpenSSL's size to load and start, so that
// the signing module links no OpenSSL at all.
#pragma once

#include <cstddef>
#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/p256/sizes.h"

namespace ostrel {

// SHA-256 of `message`.
Bytes sha256(std::span<const std::uint8_t> message);

// Whether the uncompressed point `x963` (65 bytes) has y <= p - y.
bool isCompactRepresentable(std::span<const std::uint8_t> x963);

// The X9.63 uncompressed point of big-endian coordinates, each at most 32
// bytes (shorter ones are left-padded). Throws KeyStoreError otherwise.
Bytes x963Point(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// The DER ECDSA-Sig-Value of big-endian r and s, each INTEGER minimal.
// Throws KeyStoreError when either is longer than 32 bytes.
Bytes derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// Whether `der` is a valid signature, in DER and nothing after it, by the
// P-256 point `x963` (65 bytes, on the curve) over SHA-256 of `message`.
bool verifySignature(std::span<const std::uint8_t> x963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> der);

}  // namespace ostrel
