// A signing key of the TPM key store, given by its parts.
#pragma once

#include "key_store.h"
#include "tpm_connection.h"
#include "tpm_key_data.h"
#include "tpm_parent.h"

namespace ostrel {

class TpmSigningKey final : public SigningKey {
 public:
  TpmSigningKey(TpmConnection& connection, const KeyParts& parts)
      : connection_(connection), parts_(parts), object_(connection) {}

  // Loads the key under the storage key: the persistent one when the TPM has
  // it, else, or when the key does not load under it, one derived for the
  // purpose and flushed as soon as the key is in. Throws KeyStoreError.
  void load();

  // Loads the key under `parent`. Throws TpmError.
  void loadUnder(const StorageKey& parent);

  Bytes dataRepresentation() const override { return writeKeyFile(parts_); }
  Bytes publicKey() const override { return publicPoint(parts_.pub.publicArea); }

  // Signs on the TPM, loading the key first if need be, and answers only a
  // signature that verifies under publicKey().
  Bytes signature(std::span<const std::uint8_t> message) override;

 private:
  TpmConnection& connection_;
  KeyParts parts_;
  Transient object_;
};

}  // namespace ostrel
