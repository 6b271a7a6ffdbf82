// An in-memory key store for tests: software P-256 keys (OpenSSL) that stand
// in for secure hardware, and a record of every call made of it. Its
// attestation is of the same shape but vouches for nothing: the
// attestation key is a software key too, and the attestation the challenge
// and the key's point behind a tag, signed by it.
#pragma once

#include <string>
#include <vector>

#include "device-key/contract/key_store.h"

namespace ostrel {

class FakeKeyStore final : public KeyStore {
 public:
  // Settings a test may change.
  bool available = true;       // false: no secure hardware (create answers none)
  bool failAvailable = false;  // hardware there but failing: create throws
  bool failCreate = false;
  bool failSign = false;
  bool failAttestation = false;  // enroll, activate and certify throw
  // What enroll answers as the endorsement key, its certificate, its chain
  // and the maker ("IBM\0", as a software TPM says), and activate as the
  // credential.
  Bytes endorsementKey = Bytes(64, 0xe4);
  std::optional<Bytes> endorsementCertificate;
  std::vector<Bytes> endorsementChain;
  std::uint32_t manufacturer = 0x49424d00;
  Bytes credential = Bytes(32, 0xc5);

  // Every call, in order: "create", "sign", "enroll", "activate", "certify".
  std::vector<std::string> calls;
  // The arguments of the last sign or certify (its challenge as the
  // message), and of the last activate or certify.
  Bytes lastKeyFile;
  Bytes lastMessage;
  Bytes lastAttestationKey;
  Bytes lastCredentialBlob;
  Bytes lastEncryptedSecret;

  std::optional<CreatedKey> create() override;
  SignedMessage sign(std::span<const std::uint8_t> keyFile,
                     std::span<const std::uint8_t> message) override;
  std::optional<Enrollment> enroll() override;
  Bytes activate(std::span<const std::uint8_t> attestationKey,
                 std::span<const std::uint8_t> credentialBlob,
                 std::span<const std::uint8_t> encryptedSecret) override;
  Certification certify(std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> attestationKey,
                        std::span<const std::uint8_t> challenge) override;
};

}  // namespace ostrel
