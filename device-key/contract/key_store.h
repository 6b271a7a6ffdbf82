// The secure hardware that holds the device's signing keys, as the key
// actions see it: one operation for each action that needs the hardware. The program reaches the
// TPM through its module (module_key_store.h); the module implements the same interface on the TPM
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

// A new attestation key, and the endorsement key that vouches for the
// hardware, for a server to bind the one to the other.
struct Enrollment {
  Bytes attestationKey;                         // the key file, as for CreatedKey
  Bytes attestationPublic;                      // the attestation key's public area (TPMT_PUBLIC)
  Bytes endorsementKey;                         // the endorsement key's public area (TPMT_PUBLIC)
  std::optional<Bytes> endorsementCertificate;  // its maker's certificate, DER; none where
                                                // the hardware holds none
  std::vector<Bytes> endorsementChain;          // the certificates of its issuers that the
                                                // hardware keeps, DER, in its order
  std::uint32_t manufacturer = 0;               // its maker, as the hardware says: the TCG's
                                                // vendor ID (TPM_PT_MANUFACTURER), four bytes
                                                // of text such as "IFX\0", first the highest
};

// A device key certified by an attestation key.
struct Certification {
  Bytes attestation;  // what the hardware attests (TPMS_ATTEST)
  Bytes signature;    // the attestation key's ECDSA signature over it, DER
  Bytes keyPublic;    // the device key's public area (TPMT_PUBLIC)
  Bytes publicKey;    // its point, as in CreatedKey
};

// The sizes of a challenge that certify takes.
inline constexpr std::size_t kMinChallenge = 1;
inline constexpr std::size_t kMaxChallenge = 32;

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

  // Makes a new attestation key: a restricted P-256 signing key, which the
  // hardware uses only on what it attests itself, under the same rules as
  // create, and answers it with the endorsement key, its certificate and
  // the chain of that. Empty, and throws, as create does; it also throws
  // when the endorsement key's certificate is not that key's, or the chain
  // is not certificates or past its bounds. Nothing is left on the
  // hardware.
  virtual std::optional<Enrollment> enroll() = 0;

  // Recovers the secret of a credential (TPM2_MakeCredential's
  // `credentialBlob` and `encryptedSecret`, each marshalled with its size)
  // made for the endorsement key that enroll answers and the name of the
  // attestation key of `attestationKey`. Throws KeyStoreError when the
  // bytes are not those, or the credential is another hardware's or another
  // key's. Nothing is left on the hardware.
  virtual Bytes activate(std::span<const std::uint8_t> attestationKey,
                         std::span<const std::uint8_t> credentialBlob,
                         std::span<const std::uint8_t> encryptedSecret) = 0;

  // Certifies the device key of `keyFile` by the attestation key of
  // `attestationKey` over `challenge` (kMinChallenge to kMaxChallenge
  // bytes), and answers only an attestation of that key and challenge whose
  // signature verifies under the attestation key. Throws KeyStoreError as
  // sign does. Nothing is left on the hardware.
  virtual Certification certify(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> attestationKey,
                                std::span<const std::uint8_t> challenge) = 0;
};

}  // namespace ostrel
