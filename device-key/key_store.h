// The secure hardware that holds the device's signing keys, as the key
// actions see it. The program uses the TPM backend; unit tests use the
// in-memory fake.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors.h"

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;

// When a new key may be used. The device-key helper asks for one setting
// only: usable once the device has started, never outside this device.
enum class Accessibility { afterFirstUnlockThisDeviceOnly };

// The protection that a new key is made with: its accessibility and the
// constraint flags (user presence, biometry, passcode). The helper sets none.
struct AccessControl {
  Accessibility protection = Accessibility::afterFirstUnlockThisDeviceOnly;
  std::uint32_t flags = 0;
};

// A P-256 signing key inside the secure hardware. Whatever the key holds on
// the hardware is released when the object is destroyed.
class SigningKey {
 public:
  virtual ~SigningKey() = default;

  // The opaque, device-bound bytes from which KeyStore::loadKey makes this key
  // again.
  virtual Bytes dataRepresentation() const = 0;

  // The public key as an X9.63 uncompressed point: 0x04, X, Y; 65 bytes.
  virtual Bytes publicKey() const = 0;

  // ECDSA on P-256 over the SHA-256 digest of `message`, in DER. Throws
  // KeyStoreError when the hardware cannot sign.
  virtual Bytes signature(std::span<const std::uint8_t> message) = 0;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Whether this machine has secure hardware that this user may use: false
  // only when there is none to reach; true when it answers. Throws
  // KeyStoreError when the hardware is there but fails.
  virtual bool isAvailable() = 0;

  // Makes a new key with `access`. With `compactRepresentable`, the key's
  // public point has the smaller of its two possible Y coordinates
  // (y <= p - y), so X alone identifies it. Throws KeyStoreError.
  virtual std::unique_ptr<SigningKey> createKey(bool compactRepresentable,
                                                const AccessControl& access) = 0;

  // Makes the key that `dataRepresentation` stands for. Throws KeyStoreError
  // when the bytes are not a key of this hardware.
  virtual std::unique_ptr<SigningKey> loadKey(
      std::span<const std::uint8_t> dataRepresentation) = 0;
};

}  // namespace ostrel
