#include "device-key/modules/tpm/tpm_error.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace ostrel {
namespace {

std::string describe(const char* what, TSS2_RC rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", rc);
  return std::string(what) + ": " + code;
}

}  // namespace

void silenceTss() {
  ::setenv("TSS2_LOG", "all+NONE", 1);
  ::unsetenv("TSS2_LOGFILE");
}

TpmError::TpmError(const char* what, TSS2_RC rc) : KeyStoreError(describe(what, rc)), rc(rc) {}

void checkTpm(TSS2_RC rc, const char* what) {
  if (rc != TSS2_RC_SUCCESS) throw TpmError(what, rc);
}

}  // namespace ostrel
