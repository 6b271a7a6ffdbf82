#include "tpm_key_store.h"

#include <openssl/crypto.h>
#include <tss2/tss2_esys.h>

#include "p256.h"
#include "tpm_busy.h"
#include "tpm_connection.h"
#include "tpm_key_data.h"
#include "tpm_parent.h"
#include "tpm_signing_key.h"
#include "tpm_templates.h"

namespace ostrel {
namespace {

// Keeps the TSS and OpenSSL quiet and independent of the environment: the
// TSS logs to standard error and to TSS2_LOGFILE by default, and OpenSSL
// loads OPENSSL_CONF (which may load providers) on first use. OpenSSL's
// tables of every legacy cipher and digest name, and of its error strings,
// are left out too: the providers that the key store fetches from know
// their algorithms without them, and building them costs more than a
// millisecond of every run.
void silenceLibraries() {
  ::setenv("TSS2_LOG", "all+NONE", 1);
  ::unsetenv("TSS2_LOGFILE");
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
}

// Makes a key under `parent` and makes sure of it before it is answered: its
// key file reads back as sign will read it, and it loads under `parent`. The
// TPM loads a key only when its private part carries the parent's integrity
// value over the public area, which nothing but this TPM can make, so a
// public or private part changed on the way from the TPM does not load.
std::unique_ptr<SigningKey> createUnder(TpmConnection& connection, const StorageKey& parent,
                                        bool compactRepresentable) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC templ = signingKeyTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  for (int attempt = 0; attempt < TpmKeyStore::kCompactTries; ++attempt) {
    TPM2B_PRIVATE* rawPriv = nullptr;
    TPM2B_PUBLIC* rawPub = nullptr;
    checkTpm(Esys_Create(connection.esys(), parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                         ESYS_TR_NONE, &sensitive, &templ, &outsideInfo, &pcrs, &rawPriv, &rawPub,
                         nullptr, nullptr, nullptr),
             "Create");
    const EsysPtr<TPM2B_PRIVATE> priv(rawPriv);
    const EsysPtr<TPM2B_PUBLIC> pub(rawPub);
    const KeyParts parts = readKeyFile(writeKeyFile(KeyParts{*pub, *priv}));
    if (compactRepresentable && !isCompactRepresentable(publicPoint(parts.pub.publicArea)))
      continue;
    auto key = std::make_unique<TpmSigningKey>(connection, parts);
    key->loadUnder(parent);
    return key;
  }
  throw KeyStoreError("no compact-representable key");
}

}  // namespace

TpmKeyStore::TpmKeyStore(std::string tcti) : tcti_(std::move(tcti)) { silenceLibraries(); }
TpmKeyStore::~TpmKeyStore() = default;

TpmConnection& TpmKeyStore::connection() {
  if (!connection_) connection_ = std::make_unique<TpmConnection>(tcti_);
  return *connection_;
}

bool TpmKeyStore::ownerAuthSet() {
  if (!ownerAuthSet_) ownerAuthSet_ = ostrel::ownerAuthSet(connection());
  return *ownerAuthSet_;
}

bool TpmKeyStore::isAvailable() {
  const TpmConnection& tpm = connection();
  try {
    ownerAuthSet();
    return true;
  } catch (const KeyStoreError&) {
    if (tpm.unreachable()) return false;
    throw;
  }
}

std::unique_ptr<SigningKey> TpmKeyStore::createKey(bool compactRepresentable,
                                                   const AccessControl& access) {
  if (access.protection != Accessibility::afterFirstUnlockThisDeviceOnly || access.flags != 0)
    throw KeyStoreError("access control not supported by the TPM key template");
  TpmConnection& tpm = connection();
  // The parent that the key is made under is the one that sign can always
  // load it under again: derived from the owner's seed while the owner
  // hierarchy has no authorisation value, even when the TPM also keeps it
  // persistent; the persistent one only when deriving it would need the
  // owner's authorisation, which the helper does not have.
  if (ownerAuthSet()) {
    const auto parent = whileBusy([&] { return StorageKey::persistent(tpm); });
    if (!parent) throw KeyStoreError("owner authorisation set and no persistent storage key");
    return whileBusy([&] { return createUnder(tpm, *parent, compactRepresentable); });
  }
  return whileBusy([&] {
    const auto parent = StorageKey::derive(tpm);
    return createUnder(tpm, *parent, compactRepresentable);
  });
}

std::unique_ptr<SigningKey> TpmKeyStore::loadKey(std::span<const std::uint8_t> dataRepresentation) {
  auto key = std::make_unique<TpmSigningKey>(connection(), readKeyFile(dataRepresentation));
  key->load();
  return key;
}

}  // namespace ostrel
