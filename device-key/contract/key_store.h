// The secure hardware that holds the device's signing keys, as the key
// actions see it: two operations, one for each action that needs the
// hardware. The program reaches the TPM through its module
// (module_key_store.h); the module implements the same interface on the TPM
// (tpm/tpm_key_store.h); unit tests use the in-memory fake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;

// A failure of the key store: the secure hardware, or whatever stands in for
// it. It carries no detail that is ever reported.
class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A new key, as the host keeps it.
struct CreatedKey {
  Bytes keyFile;    // the opaque, device-bound key data that sign takes back
  Bytes publicKey;  // X9.63 uncompressed point: 0x04, X, Y; 65 bytes
};

// A signature made with a key.
struct SignedMessage {
  Bytes publicKey;  // of the key that signed, as in CreatedKey
  Bytes signature;  // ECDSA on P-256 over SHA-256 of the message, DER
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // Makes a new P-256 signing key whose public point has the smaller of its
  // two possible Y coordinates (y <= p - y), so that X alone identifies it.
  // Empty when this machine has no secure hardware that this user may
  // reach. Throws KeyStoreError when the hardware is there but fails: that
  // may pass, so it is not an answer that there is none. Nothing is left on
  // the hardware.
  virtual std::optional<CreatedKey> create() = 0;

  // Signs `message` with the key that `keyFile` stands for, and answers only
  // a signature that verifies under the key's public point. Throws
  // KeyStoreError when the bytes are not a key of this hardware or the
  // hardware fails (or is not there). Nothing is left on the hardware.
  virtual SignedMessage sign(std::span<const std::uint8_t> keyFile,
                             std::span<const std::uint8_t> message) = 0;
};

}  // namespace ostrel
