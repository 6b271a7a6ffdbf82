#include "device-key/modules/tpm/storage_key.h"

#include "device-key/modules/tpm/tpm_busy.h"
#include "device-key/modules/tpm/tpm_signing_key.h"
#include "device-key/modules/tpm/tpm_templates.h"

namespace ostrel {
namespace {

// The owner's standard storage key, derived again into `parent`. Throws
// TpmError.
void derive(TpmSapi& tpm, SapiTransient& parent) {
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC templ = parentTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC outPublic{};
  TPM2B_CREATION_DATA creationData{};
  TPM2B_DIGEST creationHash{};
  TPMT_TK_CREATION ticket{};
  TPM2B_NAME name{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_CreatePrimary(sys, TPM2_RH_OWNER, &auth, &sensitive, &templ, &outsideInfo,
                                  &pcrs, parent.out(), &outPublic, &creationData, &creationHash,
                                  &ticket, &name, &response);
  }),
           "CreatePrimary");
}

}  // namespace

PersistentStorageKey persistentStorageKey(TpmSapi& tpm) {
  TPM2B_PUBLIC pub{};
  TPM2B_NAME name{}, qualifiedName{};
  const TSS2_RC rc = tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_ReadPublic(sys, kPersistentStorageKey, nullptr, &pub, &name, &qualifiedName,
                               nullptr);
  });
  if (isNoObject(rc)) return PersistentStorageKey::none;
  checkTpm(rc, "ReadPublic");
  return isOwnerStorageKey(pub, name, qualifiedName) ? PersistentStorageKey::ownersStandard
                                                     : PersistentStorageKey::other;
}

void underMakingParent(TpmSapi& tpm, const std::function<void(TPM2_HANDLE parent)>& make) {
  // SAPI, unlike ESYS, does not ask again a TPM that answers that it is
  // busy: every command here is in whileBusy.
  if (whileBusy([&] { return ownerAuthSet(tpm); })) {
    if (whileBusy([&] { return persistentStorageKey(tpm); }) !=
        PersistentStorageKey::ownersStandard)
      throw KeyStoreError("owner authorisation set and no persistent storage key");
    whileBusy([&] { make(kPersistentStorageKey); });
    return;
  }
  whileBusy([&] {
    SapiTransient parent(tpm);
    derive(tpm, parent);
    make(parent.handle());
  });
}

void loadUnderLoadingParent(TpmSapi& tpm, std::initializer_list<ToLoad> keys) {
  try {
    for (const ToLoad& k : keys)
      whileBusy([&] { loadKey(tpm, kPersistentStorageKey, k.parts, k.key); });
    return;
  } catch (const TpmError& e) {
    // Refused by the TPM: nothing is there, or the key is not one of that
    // storage key (it is of another unique input, say).
    if (!isTpmResponse(e.rc)) throw;
  }
  whileBusy([&] {
    SapiTransient parent(tpm);
    derive(tpm, parent);
    for (const ToLoad& k : keys) loadKey(tpm, parent.handle(), k.parts, k.key);
  });
}

}  // namespace ostrel
