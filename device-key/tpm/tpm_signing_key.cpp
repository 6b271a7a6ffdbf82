#include "device-key/tpm/tpm_signing_key.h"

namespace ostrel {

MadeKey makeKeyUnder(TpmConnection& connection, const StorageKey& parent, const TPM2B_PUBLIC& templ,
                     KeyKind kind) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PRIVATE* rawPriv = nullptr;
  TPM2B_PUBLIC* rawPub = nullptr;
  checkTpm(Esys_Create(connection.esys(), parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                       ESYS_TR_NONE, &sensitive, &templ, &outsideInfo, &pcrs, &rawPriv, &rawPub,
                       nullptr, nullptr, nullptr),
           "Create");
  const EsysPtr<TPM2B_PRIVATE> priv(rawPriv);
  const EsysPtr<TPM2B_PUBLIC> pub(rawPub);
  Bytes keyFile = writeKeyFile(KeyParts{*pub, *priv});
  KeyParts parts = readKeyFile(keyFile, kind);
  return MadeKey{.keyFile = std::move(keyFile), .parts = parts};
}

void TpmSigningKey::loadUnder(const StorageKey& parent) {
  checkTpm(Esys_Load(connection_.esys(), parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                     ESYS_TR_NONE, &parts_.priv, &parts_.pub, object_.out()),
           "Load");
}

}  // namespace ostrel
