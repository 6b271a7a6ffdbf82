#include "device-key/tpm/tpm_sys.h"

namespace ostrel {

TSS2L_SYS_AUTH_COMMAND emptyPassword() {
  TSS2L_SYS_AUTH_COMMAND auth{};
  auth.count = 1;
  auth.auths[0].sessionHandle = TPM2_RH_PW;
  return auth;
}

SysCommands::SysCommands(TSS2_TCTI_CONTEXT* tcti)
    : tcti_(tcti),
      size_(Tss2_Sys_GetContextSize(0)),
      context_(std::make_unique<unsigned char[]>(size_)) {}

void SysCommands::flush(TPM2_HANDLE handle) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const TSS2_RC rc =
        run([&](TSS2_SYS_CONTEXT* sys) { return Tss2_Sys_FlushContext(sys, handle); });
    if (rc == TSS2_RC_SUCCESS || isTpmResponse(rc)) break;
  }
}

}  // namespace ostrel
