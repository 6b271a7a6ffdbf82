#include "device-key/tpm/tpm_signing_key.h"

#include <cstring>

#include "device-key/p256/p256.h"
#include "device-key/tpm/tpm_busy.h"

namespace ostrel {

TPMT_SIG_SCHEME ecdsaScheme() {
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

Bytes derOf(const TPMT_SIGNATURE& signature) {
  if (signature.sigAlg != TPM2_ALG_ECDSA) throw KeyStoreError("not an ECDSA signature");
  const auto& ecdsa = signature.signature.ecdsa;
  return derSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                      {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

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

Bytes TpmSigningKey::signature(std::span<const std::uint8_t> message) {
  if (object_.handle() == ESYS_TR_NONE) throw KeyStoreError("the key is not loaded");
  const Bytes digestBytes = sha256(message);
  TPM2B_DIGEST digest{};
  digest.size = static_cast<UINT16>(digestBytes.size());
  std::memcpy(digest.buffer, digestBytes.data(), digestBytes.size());
  const TPMT_SIG_SCHEME scheme = ecdsaScheme();
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  TPMT_SIGNATURE* raw = nullptr;
  whileBusy([&] {
    checkTpm(Esys_Sign(connection_.esys(), object_.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                       ESYS_TR_NONE, &digest, &scheme, &validation, &raw),
             "Sign");
  });
  const EsysPtr<TPMT_SIGNATURE> sig(raw);
  Bytes der = derOf(*sig);
  // What came back from the TPM is checked, not trusted: a response changed
  // on the way would otherwise be answered as a signature.
  if (!verifySignature(publicKey(), message, der))
    throw KeyStoreError("the TPM's signature does not verify");
  return der;
}

}  // namespace ostrel
