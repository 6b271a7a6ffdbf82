// Key attestation on the TPM: the attestation key (AK) and its binding to
// the endorsement key by credential activation. Each keeps the contract of the KeyStore operation
// of its name on the TPM of a target (tpm_tcti.h), opened for it and
// closed again with everything flushed that it put there.
//
// - enroll: the AK is made under the storage key as create makes a device
//   key (storage_key.h) and answered once its key file reads back and it loads;
//   then the EK (endorsement_key.h) and the chain of its certificate that
//   the TPM keeps (endorsement_chain.h).
// - activate: the AK is loaded under the storage key as sign loads a device
//   key,
//   and ActivateCredential runs with the EK of enroll, under the policy
//   session PolicySecret(TPM_RH_ENDORSEMENT) where its template asks for it.
// - certify, which signs with a loaded key as sign does, is on the signing
//   path (tpm_sign.h).
#pragma once

#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

// Empty when there is no TPM that this user may reach (no device, no
// permission; for a simulator, nothing listening). Once the TPM has been
// reached, any failure throws KeyStoreError.
std::optional<Enrollment> enrollOnTpm(const TpmTarget& target);

// Throws KeyStoreError, "no TPM" when the TPM is not there.
Bytes activateOnTpm(const TpmTarget& target, std::span<const std::uint8_t> attestationKey,
                    std::span<const std::uint8_t> credentialBlob,
                    std::span<const std::uint8_t> encryptedSecret);

}  // namespace ostrel
