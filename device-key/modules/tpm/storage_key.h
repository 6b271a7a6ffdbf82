// The storage key: which parent the key store's keys are made and loaded
// under. This file is the whole rule, over SAPI (tpm_sapi.h), and every path
// to the TPM applies it through these functions: the signing module's
// "create", "sign" and "certify", and the attestation module's "enroll"
// and "activate" (which reach SAPI through TpmEsys::sys()).
//
// The parent is the owner hierarchy's standard ECC storage key
// (parentTemplate), which any tool derives again with CreatePrimary from the
// owner's seed. Many systems also keep it persistent at kPersistentStorageKey
// (systemd's TPM set-up makes it at boot; the TCG's provisioning guidance
// reserves the handle for it), which saves that CreatePrimary, the slowest
// command of a signing.
//
// - Making a key ("create", and "enroll"'s attestation key): under the
//   derived key while the owner hierarchy has no authorisation value, even
//   when the persistent one is there, so that every key made loads under the
//   derived key on any day; under the persistent key, once ReadPublic shows
//   it is the owner's standard one, when deriving would need the owner's
//   authorisation; and a failure without one.
// - Loading a key ("sign", "certify", "activate"): under the persistent key,
//   with Load itself as the first command and nothing asked first: the TPM
//   loads a key only under the parent whose seed made its private part's
//   integrity value, so a wrong key there, or none, is only a refused Load.
//   Then under the derived key.
// - A derived key is flushed as soon as the work under it is done; TPM work
//   that fails because the TPM is busy is tried again (tpm_busy.h).
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <functional>
#include <initializer_list>

#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tpm_sapi.h"

namespace ostrel {

// What is at kPersistentStorageKey.
enum class PersistentStorageKey {
  none,            // nothing
  ownersStandard,  // the owner's standard storage key (isOwnerStorageKey)
  other,           // another object
};

// One ReadPublic of kPersistentStorageKey, not asked again of a busy TPM.
// Throws TpmError for any failure but an empty handle.
PersistentStorageKey persistentStorageKey(TpmSapi& tpm);

// Runs `make(parent)` under the parent that keys are made under, by the
// owner hierarchy's authorisation (one GetCapability first). `make` is
// tried again, on a derived key made again, while the TPM is busy. Throws
// KeyStoreError when there is no parent to use; whatever `make` throws
// otherwise.
void underMakingParent(TpmSapi& tpm, const std::function<void(TPM2_HANDLE parent)>& make);

// A key to load: its parts, and where it is held once loaded.
struct ToLoad {
  const KeyParts& parts;
  SapiTransient& key;
};

// Loads each of `keys` under the parent that keys are loaded under: all
// under the persistent key, or, when the TPM refuses one there, all under
// the derived key, which is flushed once they are loaded. Failures on the
// way but the TPM's refusal at the persistent key are final. Throws
// TpmError.
void loadUnderLoadingParent(TpmSapi& tpm, std::initializer_list<ToLoad> keys);

}  // namespace ostrel
