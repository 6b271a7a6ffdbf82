// A TPM key's key file: the two parts that the TPM made (the public area and
// the private part that the parent encrypted), in and out of a TPM 2.0 key
// file under the owner parent with empty authorisation.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <span>

#include "device-key/contract/key_store.h"

namespace ostrel {

struct KeyParts {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};

// The key file for `parts`, in DER.
Bytes writeKeyFile(const KeyParts& parts);

// The two kinds of key that the key store keeps in key files.
enum class KeyKind {
  signing,      // a device key: a P-256 signing key that is not restricted
  attestation,  // an attestation key: attestationKeyTemplate()'s attributes and scheme
};

// The parts of a key file for a P-256 key of `kind` under the owner parent
// with empty authorisation. Throws KeyStoreError for anything else: not DER
// of the key file's form, bytes after it, another type, parent or
// authorisation, any encoding but the one that writeKeyFile gives the parts
// (save a BOOLEAN TRUE of another octet than 0xff, which the tpm2 OpenSSL
// provider writes), another kind of key.
KeyParts readKeyFile(std::span<const std::uint8_t> data, KeyKind kind = KeyKind::signing);

}  // namespace ostrel
