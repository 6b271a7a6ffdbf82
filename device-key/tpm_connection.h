// One connection to a TPM 2.0: a TCTI and an ESYS context over it.
#pragma once

#include <tss2/tss2_esys.h>

#include <string>

#include "key_store.h"

namespace ostrel {

// A failure of the TPM or of the layers to it, with its response code.
class TpmError final : public KeyStoreError {
 public:
  TpmError(const char* what, TSS2_RC rc);
  const TSS2_RC rc;
};

// Throws TpmError naming `what` when `rc` is not success.
void checkTpm(TSS2_RC rc, const char* what);

class TpmConnection {
 public:
  // Opens the TCTI that `tcti` names ("device:PATH", "swtpm:CONF" or
  // "mssim:CONF"), linked in directly: no TCTI loader, no search for a
  // default. Throws KeyStoreError when it cannot be opened.
  explicit TpmConnection(const std::string& tcti);
  ~TpmConnection();
  TpmConnection(const TpmConnection&) = delete;
  TpmConnection& operator=(const TpmConnection&) = delete;

  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
};

}  // namespace ostrel
