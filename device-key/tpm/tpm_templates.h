// The public templates of the TPM objects that the key store makes.
#pragma once

#include <tss2/tss2_tpm2_types.h>

namespace ostrel {

// The standard ECC P-256 storage key of the owner hierarchy, as tpm2-tools
// and the tpm2 OpenSSL provider re-create it for parent 0x40000001:
// attributes 0x00030472, AES-128-CFB, empty unique.
TPM2B_PUBLIC parentTemplate();

// A P-256 ECDSA/SHA-256 signing key (attributes 0x00040472): not exportable,
// bound to this TPM, usable with its (empty) authorisation value, exempt
// from dictionary-attack lockout.
TPM2B_PUBLIC signingKeyTemplate();

// An attestation key: a restricted P-256 ECDSA/SHA-256 signing key
// (attributes 0x00050472), which the TPM uses only on data that it made
// itself (an attestation, such as Certify's), under the same rules as a
// signing key otherwise.
TPM2B_PUBLIC attestationKeyTemplate();

}  // namespace ostrel
