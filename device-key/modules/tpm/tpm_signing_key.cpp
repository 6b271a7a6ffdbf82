#include "device-key/modules/tpm/tpm_signing_key.h"

namespace ostrel {

MadeKey makeKey(TpmSapi& tpm, TPM2_HANDLE parent, const TPM2B_PUBLIC& templ, KeyKind kind) {
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  KeyParts made{};
  TPM2B_CREATION_DATA creationData{};
  TPM2B_DIGEST creationHash{};
  TPMT_TK_CREATION ticket{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_Create(sys, parent, &auth, &sensitive, &templ, &outsideInfo, &pcrs, &made.priv,
                           &made.pub, &creationData, &creationHash, &ticket, &response);
  }),
           "Create");
  Bytes keyFile = writeKeyFile(made);
  KeyParts parts = readKeyFile(keyFile, kind);
  return MadeKey{.keyFile = std::move(keyFile), .parts = parts};
}

void loadKey(TpmSapi& tpm, TPM2_HANDLE parent, const KeyParts& parts, SapiTransient& key) {
  key.reset();
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  TPM2B_NAME name{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_Load(sys, parent, &auth, &parts.priv, &parts.pub, key.out(), &name, &response);
  }),
           "Load");
}

}  // namespace ostrel
