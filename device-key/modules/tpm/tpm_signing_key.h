// A P-256 signing key of the TPM key store (a device key or an attestation
// key) on the TPM, over SAPI: made under a parent, and loaded under one.
// Which parent is storage_key.h's rule.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tpm_sapi.h"

namespace ostrel {

// A key that Create made, as the host keeps it and as it loads.
struct MadeKey {
  Bytes keyFile;
  KeyParts parts;  // read back from keyFile as the key's kind
};

// Makes a key of `templ` under `parent`: one Create, whose parts are
// written into a key file and read back from it as `kind`. Throws
// KeyStoreError (TpmError for the TPM's refusals).
MadeKey makeKey(TpmSapi& tpm, TPM2_HANDLE parent, const TPM2B_PUBLIC& templ, KeyKind kind);

// Loads `parts` under the object at `parent` into `key`, which lets go of
// what it held first. Throws TpmError.
void loadKey(TpmSapi& tpm, TPM2_HANDLE parent, const KeyParts& parts, SapiTransient& key);

}  // namespace ostrel
