// What the check command reads with the modules' own code, and the one
// header of theirs that it includes: a TPM opened as the key store opens it
// (its transport, its limits, its watch), the persistent storage key and
// the endorsement key by the key store's own rules, and what enroll
// answers of the EK, read back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device-key/contract/key_store.h"
#include "device-key/contract/tpm_opening.h"
#include "device-key/modules/tpm/storage_key.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

class TpmEsys;

// The key of an EK public area as enroll answers it (a marshalled
// TPMT_PUBLIC): RSA 2048 or ECC P-256.
struct EndorsementKeyFields {
  bool rsa = false;
  std::uint32_t exponent = 0;  // RSA: the public exponent, 65537 where the area says 0
  Bytes modulus;               // RSA
  Bytes x, y;                  // ECC: the point
};

// The key of `publicArea`; empty when it is not one whole TPMT_PUBLIC of an
// RSA 2048 or ECC P-256 key.
std::optional<EndorsementKeyFields> endorsementKeyFields(std::span<const std::uint8_t> publicArea);

// Whether the DER certificate `certificate` certifies the key of the EK
// public area `publicArea`, as enroll requires of the certificate it
// answers: false for anything that does not parse.
bool certifiesEndorsementKey(std::span<const std::uint8_t> certificate,
                             std::span<const std::uint8_t> publicArea);

// The issuer of a DER certificate, on one line as OpenSSL prints names
// (RFC 2253). Throws KeyStoreError when it does not parse.
std::string certificateIssuer(std::span<const std::uint8_t> certificate);

// The TPM of a target, opened as the key store opens it, for as long as this
// lives. Each method sends the commands it names and throws KeyStoreError
// for any failure; timedOut() then tells a TPM that did not answer.
class TpmInspection {
 public:
  // Keeps the TSS and OpenSSL quiet first (silenceTss, silenceOpenSsl).
  // Throws KeyStoreError when the target's name is not a TPM's.
  explicit TpmInspection(const TpmTarget& target);
  ~TpmInspection();
  TpmInspection(const TpmInspection&) = delete;
  TpmInspection& operator=(const TpmInspection&) = delete;

  // What opening the TPM told; unless reached, every method throws.
  TpmOpening opening() const;
  bool timedOut() const;

  // The TPM properties of the group that starts at `first` (TPM2_PT_FIXED,
  // TPM2_PT_VAR), each (property, value): one GetCapability.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> properties(std::uint32_t first);

  // The ECC curves that the TPM has: one GetCapability.
  std::vector<std::uint16_t> eccCurves();

  // What is at the persistent storage key's handle: one ReadPublic.
  PersistentStorageKey persistentStorageKey();

  // The EK that enroll would answer, by its rule (endorsement_key.h).
  struct Endorsement {
    bool rsa = false;  // RSA 2048; else ECC P-256
    Bytes publicArea;  // TPMT_PUBLIC, as enroll answers it
    std::optional<Bytes> certificate;
  };
  Endorsement endorsement();

 private:
  std::unique_ptr<TpmEsys> tpm_;
};

}  // namespace ostrel
