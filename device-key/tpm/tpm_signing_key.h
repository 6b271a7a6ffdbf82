// A P-256 signing key of the TPM key store (a device key or an attestation
// key), given by its key file's parts, and loaded on the TPM for as long as
// this lives.
#pragma once

#include "device-key/contract/key_store.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/tpm/tpm_connection.h"

namespace ostrel {

class TpmSigningKey {
 public:
  TpmSigningKey(TpmConnection& connection, const KeyParts& parts)
      : connection_(connection), parts_(parts), object_(connection) {}

  // Loads the key under `parent`. Throws TpmError.
  void loadUnder(const StorageKey& parent);

  // The loaded object; ESYS_TR_NONE before loadUnder.
  ESYS_TR handle() const { return object_.handle(); }

 private:
  TpmConnection& connection_;
  KeyParts parts_;
  Transient object_;
};

// A key that Create made, as the host keeps it and as it loads.
struct MadeKey {
  Bytes keyFile;
  KeyParts parts;  // read back from keyFile as the key's kind
};

// Makes a key of `templ` under `parent`: one Create, whose parts are
// written into a key file and read back from it as `kind`. Throws
// KeyStoreError.
MadeKey makeKeyUnder(TpmConnection& connection, const StorageKey& parent, const TPM2B_PUBLIC& templ,
                     KeyKind kind);

}  // namespace ostrel
