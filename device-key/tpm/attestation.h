// Key attestation on the TPM: the attestation key (AK), its binding to the
// endorsement key by credential activation, and the certification of device
// keys by it. Each keeps the contract of the KeyStore operation of its name
// on a connection that reached the TPM.
//
// - enroll: the AK is made under the storage key by the rule of create
//   (storage_key.h) and answered once its key file reads back and it loads;
//   then the EK (endorsement_key.h) and the chain of its certificate that
//   the TPM keeps (endorsement_chain.h).
// - activate: the AK is loaded under the storage key by the rule of sign,
//   and ActivateCredential runs with the EK of enroll, under the policy
//   session PolicySecret(TPM_RH_ENDORSEMENT) where its template asks for it.
// - certify: the device key and the AK are loaded under the storage key by
//   the rule of sign; Certify's attestation is answered once it parses as
//   the attestation of that key's name over the challenge and its
//   signature verifies under the AK. The name is that of the key's own name
//   algorithm, SHA-256, SHA-384 or SHA-512 (a key from other tools may have
//   any of them); a key of another is refused before the TPM is asked.
#pragma once

#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/tpm/tpm_connection.h"

namespace ostrel {

Enrollment enrollOn(TpmConnection& connection);

Bytes activateOn(TpmConnection& connection, std::span<const std::uint8_t> attestationKey,
                 std::span<const std::uint8_t> credentialBlob,
                 std::span<const std::uint8_t> encryptedSecret);

Certification certifyOn(TpmConnection& connection, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> attestationKey,
                        std::span<const std::uint8_t> challenge);

// Whether `attestation` is the TPMS_ATTEST, marshalled and nothing after
// it, of a Certify of the object named `name` over `challenge`.
bool isCertificationOf(std::span<const std::uint8_t> attestation,
                       std::span<const std::uint8_t> name, std::span<const std::uint8_t> challenge);

}  // namespace ostrel
