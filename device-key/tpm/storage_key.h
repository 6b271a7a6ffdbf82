// The storage key: which parent the signing keys are made and loaded under.
// This file is the whole rule.
//
// The parent is the owner hierarchy's standard ECC storage key
// (parentTemplate), which any tool derives again with CreatePrimary from the
// owner's seed. Many systems also keep it persistent at kPersistentStorageKey
// (systemd's TPM set-up makes it at boot; the TCG's provisioning guidance
// reserves the handle for it), which saves that CreatePrimary, the slowest
// command of a signing.
//
// - "create" makes its keys under the derived key while the owner hierarchy
//   has no authorisation value, even when the persistent one is there, so
//   that every key it answers loads under the derived key on any day; under
//   the persistent key, once checked to be the owner's standard one, when
//   deriving would need the owner's authorisation; and fails without one.
// - "sign" loads under the persistent key when there is anything at its
//   handle, unchecked: the TPM loads a key only under the parent whose seed
//   made its private part's integrity value, so a wrong key there is only a
//   refused Load. Then, or when nothing is there, under the derived key.
//   "certify" and "activate" load their keys by the same rule. The signing
//   path (tpm_sign.h: "create", "sign" and "certify") applies these rules
//   over SAPI, a sign's with the Load itself as the first command; the
//   functions here, over ESYS, are "enroll"'s and "activate"'s, and read
//   the handle's object first (ReadPublic), as ESYS needs an object for a
//   parent.
// - A derived key is flushed as soon as the work under it is done; TPM work
//   that fails because the TPM is busy is tried again (tpm_busy.h).
#pragma once

#include <tss2/tss2_esys.h>

#include <functional>
#include <memory>

#include "device-key/tpm/tpm_connection.h"
#include "device-key/tpm/tpm_templates.h"

namespace ostrel {

// The storage key on the TPM, for as long as this lives. Of the two kinds
// (storage_key.cpp), a persistent one is only forgotten when it goes, a
// derived one is flushed.
class StorageKey {
 public:
  // Whatever is at kPersistentStorageKey; null when the handle is empty.
  // One ReadPublic (ESYS reads the object's name). Throws TpmError for any
  // other failure.
  static std::unique_ptr<StorageKey> persistent(TpmConnection& connection);

  // The key derived again with CreatePrimary, which needs the owner
  // hierarchy's authorisation to be empty. Throws TpmError.
  static std::unique_ptr<StorageKey> derive(TpmConnection& connection);

  virtual ~StorageKey() = default;
  StorageKey(const StorageKey&) = delete;
  StorageKey& operator=(const StorageKey&) = delete;

  ESYS_TR handle() const { return handle_; }

  // Whether this is the owner's standard storage key (isOwnerStorageKey of
  // what ReadPublic reports). One ReadPublic. Throws TpmError.
  bool isOwnersStandard();

 protected:
  explicit StorageKey(TpmConnection& connection) : connection_(connection) {}

  TpmConnection& connection_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// ownerAuthSet (tpm_sys.h) on the connection's TPM, asked again while the
// TPM is busy. Throws TpmError.
bool ownerAuthSet(TpmConnection& connection);

using UnderStorageKey = std::function<void(const StorageKey& parent)>;

// Runs `make` under the parent that "create" makes its keys under, given
// whether the owner hierarchy has an authorisation value. Throws
// KeyStoreError when there is none to use.
void underCreateParent(TpmConnection& connection, bool ownerAuthSet, const UnderStorageKey& make);

// Runs `load` under the parent that "sign" loads a key under: the
// persistent key first, then the derived one when the TPM refuses `load`
// there (TpmError with a TPM response code). Failures on the way are final.
void underSignParent(TpmConnection& connection, const UnderStorageKey& load);

}  // namespace ostrel
