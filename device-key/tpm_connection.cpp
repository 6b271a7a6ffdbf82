#include "tpm_connection.h"

#include <tss2/tss2_tcti_device.h>
#include <tss2/tss2_tcti_mssim.h>
#include <tss2/tss2_tcti_swtpm.h>

#include <tss2/tss2_rc.h>

#include <cstdlib>
#include <string>

namespace ostrel {

TpmError::TpmError(const char* what, TSS2_RC rc)
    : KeyStoreError(std::string(what) + ": " + Tss2_RC_Decode(rc)), rc(rc) {}

void checkTpm(TSS2_RC rc, const char* what) {
  if (rc != TSS2_RC_SUCCESS) throw TpmError(what, rc);
}

TpmConnection::TpmConnection(const std::string& tcti) {
  const auto colon = tcti.find(':');
  const std::string name = tcti.substr(0, colon);
  const std::string conf = colon == std::string::npos ? "" : tcti.substr(colon + 1);
  using Init = TSS2_RC (*)(TSS2_TCTI_CONTEXT*, size_t*, const char*);
  const Init init = name == "device"  ? Tss2_Tcti_Device_Init
                    : name == "swtpm" ? Tss2_Tcti_Swtpm_Init
                    : name == "mssim" ? Tss2_Tcti_Mssim_Init
                                      : nullptr;
  if (!init) throw KeyStoreError("unknown TCTI");
  size_t size = 0;
  checkTpm(init(nullptr, &size, conf.c_str()), "TCTI");
  tcti_ = static_cast<TSS2_TCTI_CONTEXT*>(std::calloc(1, size));
  if (!tcti_) throw KeyStoreError("out of memory");
  if (const TSS2_RC rc = init(tcti_, &size, conf.c_str()); rc != TSS2_RC_SUCCESS) {
    std::free(tcti_);
    throw TpmError("TCTI", rc);
  }
  if (const TSS2_RC rc = Esys_Initialize(&esys_, tcti_, nullptr); rc != TSS2_RC_SUCCESS) {
    Tss2_Tcti_Finalize(tcti_);
    std::free(tcti_);
    throw TpmError("Esys_Initialize", rc);
  }
}

TpmConnection::~TpmConnection() {
  Esys_Finalize(&esys_);
  Tss2_Tcti_Finalize(tcti_);
  std::free(tcti_);
}

}  // namespace ostrel
