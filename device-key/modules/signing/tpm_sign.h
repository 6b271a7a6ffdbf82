// The signing path: "create", "sign" and "certify", the device key's own
// calls, on the TPM with SAPI alone (tpm_sapi.h), which the signing module
// (signing_module.cpp) carries without ESYS or OpenSSL. With the
// persistent storage key a sign is three commands, Load, Sign and
// FlushContext: storage_key.h's rule of the parent loads without asking the
// TPM first what is at the persistent handle.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

// How many keys "create" makes at most before one has a compact-representable
// public point; each has that chance with probability 1/2.
inline constexpr int kCompactTries = 100;

// Makes a device key on the TPM of `target` under the parent that keys are
// made under (storage_key.h): the derived storage key while the owner
// hierarchy has no authorisation value; else the persistent one, once
// ReadPublic shows it is the owner's standard key (isOwnerStorageKey), and
// KeyStoreError without one. The key is made again until its public point
// is compact-representable, kCompactTries times at most; it is answered
// once its key file reads back as sign reads it and the key loads under its
// parent (and is flushed again). Empty when there is no TPM that this user
// may reach; any failure once it is reached throws KeyStoreError.
std::optional<CreatedKey> createOnTpm(const TpmTarget& target);

// The scheme of the key store's signatures: ECDSA over SHA-256.
TPMT_SIG_SCHEME ecdsaScheme();

// The public point of a P-256 key's public area, X9.63 uncompressed.
// Throws KeyStoreError when a coordinate is longer than 32 bytes.
Bytes publicPoint(const TPMT_PUBLIC& area);

// The DER ECDSA-Sig-Value of a TPM's ECDSA signature. Throws KeyStoreError
// for any other signature.
Bytes derOf(const TPMT_SIGNATURE& signature);

// Signs `message` with the key of `keyFile` (a device key) on the TPM of
// `target`, and answers only a signature that verifies under the key's public
// point. The key loads under the persistent storage key when the TPM takes
// it there, else under the derived one, which is flushed once the key is
// loaded; the key is flushed before this returns, on every path. Throws
// KeyStoreError (TpmError for the TPM's refusals), "no TPM" when the TPM
// is not there.
SignedMessage signOnTpm(const TpmTarget& target, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> message);

// Certifies the device key of `keyFile` with the attestation key of
// `attestationKey` over `challenge` (kMinChallenge to kMaxChallenge bytes)
// on the TPM of `target`: both loaded under the parent of sign, then Certify.
// The attestation is answered once it parses as the attestation of that
// key's name over the challenge and its signature verifies under the AK.
// The name is that of the key's own name algorithm, SHA-256, SHA-384 or
// SHA-512 (a key from other tools may have any of them); a key of another
// is refused before the TPM is asked. Throws as signOnTpm.
Certification certifyOnTpm(const TpmTarget& target, std::span<const std::uint8_t> keyFile,
                           std::span<const std::uint8_t> attestationKey,
                           std::span<const std::uint8_t> challenge);

// Whether `attestation` is the TPMS_ATTEST, marshalled and nothing after
// it, of a Certify of the object named `name` over `challenge`.
bool isCertificationOf(std::span<const std::uint8_t> attestation,
                       std::span<const std::uint8_t> name, std::span<const std::uint8_t> challenge);

}  // namespace ostrel
