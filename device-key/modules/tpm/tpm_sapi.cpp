#include "device-key/modules/tpm/tpm_sapi.h"

namespace ostrel {

TSS2L_SYS_AUTH_COMMAND emptyPassword() {
  TSS2L_SYS_AUTH_COMMAND auth{};
  auth.count = 1;
  auth.auths[0].sessionHandle = TPM2_RH_PW;
  return auth;
}

TpmSapi::TpmSapi(TSS2_TCTI_CONTEXT* tcti)
    : tcti_(tcti),
      size_(Tss2_Sys_GetContextSize(0)),
      context_(std::make_unique<unsigned char[]>(size_)) {}

void TpmSapi::flush(TPM2_HANDLE handle) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TSS2_RC rc =
        run([&](TSS2_SYS_CONTEXT* sys) { return Tss2_Sys_FlushContext(sys, handle); });
    if (rc == TSS2_RC_SUCCESS || isTpmResponse(rc)) break;
  }
}

bool ownerAuthSet(TpmSapi& tpm) {
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA data{};
  checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
    return Tss2_Sys_GetCapability(sys, nullptr, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_PERMANENT, 1,
                                  &more, &data, nullptr);
  }),
           "GetCapability");
  const auto& properties = data.data.tpmProperties;
  if (data.capability != TPM2_CAP_TPM_PROPERTIES || properties.count != 1 ||
      properties.tpmProperty[0].property != TPM2_PT_PERMANENT)
    throw KeyStoreError("GetCapability: not the property asked for");
  return (properties.tpmProperty[0].value & TPMA_PERMANENT_OWNERAUTHSET) != 0;
}

}  // namespace ostrel
