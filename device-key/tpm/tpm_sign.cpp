#include "device-key/tpm/tpm_sign.h"

#include <cstring>

#include "device-key/p256/signature.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tpm_sys.h"
#include "device-key/tpm/tpm_templates.h"

namespace ostrel {
namespace {

// Loads `parts` under the object at `parent` into `key`. Throws TpmError.
void load(SysCommands& tpm, TPM2_HANDLE parent, const KeyParts& parts, SysTransient& key) {
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  TPM2B_NAME name{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_Load(sys, parent, &auth, &parts.priv, &parts.pub, key.out(), &name, &response);
  }),
           "Load");
}

// The owner's standard storage key, derived again into `parent`. Throws
// TpmError.
void derive(SysCommands& tpm, SysTransient& parent) {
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

// Loads `parts` into `key` under the parent that "sign" loads under
// (storage_key.h). Load's own check is what tells: the TPM loads a key only
// under the parent whose seed made its private part's integrity value, and
// refuses it under anything else at the persistent handle, or nothing.
void loadUnderSignParent(SysCommands& tpm, const KeyParts& parts, SysTransient& key) {
  try {
    whileBusy([&] { load(tpm, kPersistentStorageKey, parts, key); });
    return;
  } catch (const TpmError& e) {
    // Refused by the TPM; failures on the way are final.
    if (!isTpmResponse(e.rc)) throw;
  }
  whileBusy([&] {
    SysTransient parent(tpm);
    derive(tpm, parent);
    load(tpm, parent.handle(), parts, key);
  });
}

}  // namespace

TPMT_SIG_SCHEME ecdsaScheme() {
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

Bytes derOf(const TPMT_SIGNATURE& signature) {
  if (signature.sigAlg != TPM2_ALG_ECDSA) throw KeyStoreError("not an ECDSA signature");
  const auto& ecdsa = signature.signature.ecdsa;
  if (ecdsa.signatureR.size > sizeof ecdsa.signatureR.buffer ||
      ecdsa.signatureS.size > sizeof ecdsa.signatureS.buffer)
    throw KeyStoreError("not an ECDSA signature");
  return derSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                      {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

SignedMessage signOnTpm(const TpmLink& link, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> message) {
  const KeyParts parts = readKeyFile(keyFile);
  TpmTransport transport(link);
  if (transport.reach() != TpmReach::reached) throw KeyStoreError("no TPM");
  SysCommands tpm(transport.tcti());
  SysTransient key(tpm);
  loadUnderSignParent(tpm, parts, key);

  const Bytes digestBytes = sha256(message);
  TPM2B_DIGEST digest{};
  digest.size = static_cast<UINT16>(digestBytes.size());
  std::memcpy(digest.buffer, digestBytes.data(), digestBytes.size());
  const TPMT_SIG_SCHEME scheme = ecdsaScheme();
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  TPMT_SIGNATURE signature{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  whileBusy([&] {
    checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
      return Tss2_Sys_Sign(sys, key.handle(), &auth, &digest, &scheme, &validation, &signature,
                           &response);
    }),
             "Sign");
  });
  Bytes der = derOf(signature);
  Bytes publicKey = publicPoint(parts.pub.publicArea);
  // What came back from the TPM is checked, not trusted: a response changed
  // on the way would otherwise be answered as a signature.
  if (!verifySignature(publicKey, message, der))
    throw KeyStoreError("the TPM's signature does not verify");
  return SignedMessage{.publicKey = std::move(publicKey), .signature = std::move(der)};
}

}  // namespace ostrel
