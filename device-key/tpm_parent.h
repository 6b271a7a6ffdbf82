// The parent of the signing keys: the owner hierarchy's standard ECC storage
// key (parentTemplate). Many systems keep it persistent at
// kPersistentStorageKey (systemd's TPM set-up makes it at boot; the TCG's
// provisioning guidance reserves the handle for it), which saves deriving it
// again with CreatePrimary: the slowest command of a signing otherwise.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>

#include "tpm_connection.h"

namespace ostrel {

inline constexpr TPM2_HANDLE kPersistentStorageKey = 0x81000001;

// Whether what ReadPublic reports of an object (its public area, name and
// qualified name) shows the owner's standard storage key: the public area is
// parentTemplate() in every field but the unique point, the name is that of
// the public area, and the qualified name is that of a primary key of the
// owner hierarchy (nameAlg || SHA-256(TPM_RH_OWNER || name)).
bool isOwnerStorageKey(const TPM2B_PUBLIC& pub, const TPM2B_NAME& name,
                       const TPM2B_NAME& qualifiedName);

// The storage key on the TPM, for as long as this lives: a persistent one is
// only forgotten when it goes, a derived one is flushed.
class StorageKey {
 public:
  // The key at kPersistentStorageKey when there is one there that
  // isOwnerStorageKey; null when the handle is empty or holds anything else.
  // Sends ReadPublic twice. Throws TpmError for any other failure.
  static std::unique_ptr<StorageKey> persistent(TpmConnection& connection);

  // The key derived again with CreatePrimary, which needs the owner
  // hierarchy's authorisation to be empty. Throws TpmError.
  static std::unique_ptr<StorageKey> derive(TpmConnection& connection);

  ~StorageKey();
  StorageKey(const StorageKey&) = delete;
  StorageKey& operator=(const StorageKey&) = delete;

  ESYS_TR handle() const { return handle_; }

 private:
  StorageKey(TpmConnection& connection, bool persistent)
      : connection_(connection), persistent_(persistent) {}

  TpmConnection& connection_;
  bool persistent_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// Whether the owner hierarchy has an authorisation value (ownerAuthSet of
// TPM_PT_PERMANENT), so that deriving the storage key would need it. One
// GetCapability. Throws TpmError.
bool ownerAuthSet(TpmConnection& connection);

}  // namespace ostrel
