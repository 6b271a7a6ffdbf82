// The public templates of the TPM objects that the key store makes.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstdint>

namespace ostrel {

// The standard ECC P-256 storage key of the owner hierarchy, as tpm2-tools
// and the tpm2 OpenSSL provider re-create it for parent 0x40000001:
// attributes 0x00030472, AES-128-CFB, empty unique.
TPM2B_PUBLIC parentTemplate();

// Where many systems keep that key persistent (systemd's TPM set-up makes
// it at boot; the TCG's provisioning guidance reserves the handle for it).
inline constexpr TPM2_HANDLE kPersistentStorageKey = 0x81000001;

// Whether what ReadPublic reports of an object (its public area, name and
// qualified name) shows the owner's standard storage key: the public area is
// parentTemplate() in every field but the unique point, the name is that of
// the public area, and the qualified name is that of a primary key of the
// owner hierarchy (nameAlg || SHA-256(TPM_RH_OWNER || name)).
bool isOwnerStorageKey(const TPM2B_PUBLIC& pub, const TPM2B_NAME& name,
                       const TPM2B_NAME& qualifiedName);

// A P-256 ECDSA/SHA-256 signing key (attributes 0x00040472): not exportable,
// bound to this TPM, usable with its (empty) authorisation value, exempt
// from dictionary-attack lockout.
TPM2B_PUBLIC signingKeyTemplate();

// An attestation key: a restricted P-256 ECDSA/SHA-256 signing key
// (attributes 0x00050472), which the TPM uses only on data that it made
// itself (an attestation, such as Certify's), under the same rules as a
// signing key otherwise.
TPM2B_PUBLIC attestationKeyTemplate();

// The size of the modulus of the RSA 2048 EK, in bytes.
inline constexpr std::uint16_t kRsaModulusSize = 256;

// An endorsement key of the TCG's EK credential profile, RSA 2048 or ECC
// P-256 (`type`), of its low range (templates L-1, L-2) or its high range
// (H-1, H-2): a restricted decryption key of the endorsement hierarchy with
// AES-128-CFB as its symmetric algorithm. The low range's has
// adminWithPolicy alone (attributes 0x000300b2), a unique field of zeros of
// the key's size and the policy PolicySecret(TPM_RH_ENDORSEMENT); the high
// range's also userWithAuth (0x000300f2), an empty unique field and the
// policy that also takes the authorisation by the NV index 0x01c07f01.
TPM2B_PUBLIC endorsementKeyTemplate(TPMI_ALG_PUBLIC type, bool highRange);

}  // namespace ostrel
