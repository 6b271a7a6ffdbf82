/*
 * Finds or derives the storage key over ESYS and runs a caller's work under it. Each StorageKey
 * owns one ESYS handle and releases it through the connection, which must therefore outlive it.
 * The two functions at the end choose the parent and wrap the work in whileBusy, so a callback may
 * run several times and must release whatever it loaded before it throws.
 */
#include "device-key/tpm/storage_key.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <span>

#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tpm_templates.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

// The key at kPersistentStorageKey: it stays on the TPM, and only ESYS's
// object for it is let go.
class PersistentStorageKey final : public StorageKey {
 public:
  explicit PersistentStorageKey(TpmConnection& connection) : StorageKey(connection) {}
  ~PersistentStorageKey() override {
    if (handle_ != ESYS_TR_NONE) Esys_TR_Close(connection_.esys(), &handle_);
  }
};

// The key made with CreatePrimary: a transient object, flushed.
class DerivedStorageKey final : public StorageKey {
 public:
  explicit DerivedStorageKey(TpmConnection& connection) : StorageKey(connection) {}
  ~DerivedStorageKey() override {
    if (handle_ != ESYS_TR_NONE) connection_.flush(handle_);
  }
};

}  // namespace

// The handle is written straight into the new object, so its destructor closes it on any later
// exit. An empty handle is an answer, null, and not an error.
std::unique_ptr<StorageKey> StorageKey::persistent(TpmConnection& connection) {
  auto key = std::make_unique<PersistentStorageKey>(connection);
  const TSS2_RC rc = Esys_TR_FromTPMPublic(connection.esys(), kPersistentStorageKey, ESYS_TR_NONE,
                                           ESYS_TR_NONE, ESYS_TR_NONE, &key->handle_);
  if (isNoObject(rc)) return nullptr;
  checkTpm(rc, "ReadPublic");
  return key;
}

bool StorageKey::isOwnersStandard() {
  TPM2B_PUBLIC* pub = nullptr;
  TPM2B_NAME* name = nullptr;
  TPM2B_NAME* qualifiedName = nullptr;
  checkTpm(Esys_ReadPublic(connection_.esys(), handle_, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                           &pub, &name, &qualifiedName),
           "ReadPublic");
  // ESYS allocates all three results; they are owned from here on, so they are freed even if the
  // check below throws.
  const EsysPtr<TPM2B_PUBLIC> freePub(pub);
  const EsysPtr<TPM2B_NAME> freeName(name);
  const EsysPtr<TPM2B_NAME> freeQualifiedName(qualifiedName);
  return isOwnerStorageKey(*pub, *name, *qualifiedName);
}

std::unique_ptr<StorageKey> StorageKey::derive(TpmConnection& connection) {
  auto key = std::make_unique<DerivedStorageKey>(connection);
  // Empty inputs, and a password session with no value set: the command passes only while the
  // owner's authorisation is empty.
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC templ = parentTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  checkTpm(Esys_CreatePrimary(connection.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              ESYS_TR_NONE, &sensitive, &templ, &outsideInfo, &pcrs, &key->handle_,
                              nullptr, nullptr, nullptr, nullptr),
           "CreatePrimary");
  return key;
}

bool ownerAuthSet(TpmConnection& connection) {
  // Calls the overload for SysCommands, not itself.
  return whileBusy([&] { return ownerAuthSet(connection.sys()); });
}

void underCreateParent(TpmConnection& connection, bool ownerAuthSet, const UnderStorageKey& make) {
  if (ownerAuthSet) {
    // Fetch and check are one attempt, so a busy TPM during the check closes the object and starts
    // again from the handle. A key that is not the owner's standard one counts as none.
    const auto parent = whileBusy([&] {
      auto key = StorageKey::persistent(connection);
      if (key && !key->isOwnersStandard()) key.reset();
      return key;
    });
    if (!parent) throw KeyStoreError("owner authorisation set and no persistent storage key");
    whileBusy([&] { make(*parent); });
    return;
  }
  // The derived key is a temporary of this statement: it lives until `make` returns or throws,
  // then is flushed. Deriving inside the attempt thus frees its object slot before each pause.
  whileBusy([&] { make(*StorageKey::derive(connection)); });
}

void underSignParent(TpmConnection& connection, const UnderStorageKey& load) {
  // Outside the try block, so a failure to read the handle is final; only a refusal of `load`
  // leads on to the derived key.
  if (const auto persistent = whileBusy([&] { return StorageKey::persistent(connection); })) {
    try {
      whileBusy([&] { load(*persistent); });
      return;
    } catch (const TpmError& e) {
      // Refused by the TPM: the key is not one of this storage key (it is
      // of another unique input, say). Failures on the way are final.
      if (!isTpmResponse(e.rc)) throw;
    }
  }
  // Reached with an empty handle or after a refusal, by which time the persistent key's object is
  // closed.
  whileBusy([&] { load(*StorageKey::derive(connection)); });
}

}  // namespace ostrel
