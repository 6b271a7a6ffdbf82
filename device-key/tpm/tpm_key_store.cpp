#include "device-key/tpm/tpm_key_store.h"

#include <tss2/tss2_esys.h>

#include "device-key/p256/p256.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tpm_connection.h"
#include "device-key/tpm/tpm_signing_key.h"
#include "device-key/tpm/tpm_templates.h"

namespace ostrel {
namespace {

// Makes a compact-representable key under `parent` and makes sure of it
// before it is answered: its key file reads back as sign will read it, and
// it loads under `parent`. The TPM loads a key only when its private part
// carries the parent's integrity value over the public area, which nothing
// but this TPM can make, so a public or private part changed on the way
// from the TPM does not load.
CreatedKey createUnder(TpmConnection& connection, const StorageKey& parent) {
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
    Bytes keyFile = writeKeyFile(KeyParts{*pub, *priv});
    const KeyParts parts = readKeyFile(keyFile);
    Bytes point = publicPoint(parts.pub.publicArea);
    if (!isCompactRepresentable(point)) continue;
    TpmSigningKey(connection, parts).loadUnder(parent);
    return CreatedKey{.keyFile = std::move(keyFile), .publicKey = std::move(point)};
  }
  throw KeyStoreError("no compact-representable key");
}

}  // namespace

TpmKeyStore::TpmKeyStore(TpmLink link) : link_(std::move(link)) { silenceTpmLibraries(); }

std::optional<CreatedKey> TpmKeyStore::create() {
  TpmConnection tpm(link_);
  switch (tpm.reach()) {
    case TpmReach::reached:
      break;
    case TpmReach::absent:
    case TpmReach::denied:
      return std::nullopt;
    case TpmReach::failed:
      throw KeyStoreError("cannot open the TPM");
  }
  std::optional<CreatedKey> created;
  underCreateParent(tpm, ownerAuthSet(tpm),
                    [&](const StorageKey& parent) { created = createUnder(tpm, parent); });
  return created;
}

SignedMessage TpmKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> message) {
  const KeyParts parts = readKeyFile(keyFile);
  TpmConnection tpm(link_);
  if (tpm.reach() != TpmReach::reached) throw KeyStoreError("no TPM");
  TpmSigningKey key(tpm, parts);
  underSignParent(tpm, [&](const StorageKey& parent) { key.loadUnder(parent); });
  Bytes signature = key.signature(message);
  return SignedMessage{.publicKey = key.publicKey(), .signature = std::move(signature)};
}

}  // namespace ostrel
