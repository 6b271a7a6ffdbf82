#include "device-key/tpm/tpm_connection.h"

#include <openssl/crypto.h>
#include <tss2/tss2_sys.h>

#include <cstdio>
#include <string>

namespace ostrel {

namespace {

std::string describe(const char* what, TSS2_RC rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", rc);
  return std::string(what) + ": " + code;
}

}  // namespace

void silenceTpmLibraries() {
  ::setenv("TSS2_LOG", "all+NONE", 1);
  ::unsetenv("TSS2_LOGFILE");
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
}

TpmError::TpmError(const char* what, TSS2_RC rc) : KeyStoreError(describe(what, rc)), rc(rc) {}

void checkTpm(TSS2_RC rc, const char* what) {
  if (rc != TSS2_RC_SUCCESS) throw TpmError(what, rc);
}

EsysPtr<TPMS_CAPABILITY_DATA> getCapability(TpmConnection& connection, TPM2_CAP capability,
                                            std::uint32_t first, std::uint32_t count) {
  TPMS_CAPABILITY_DATA* data = nullptr;
  checkTpm(Esys_GetCapability(connection.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              capability, first, count, nullptr, &data),
           "GetCapability");
  return EsysPtr<TPMS_CAPABILITY_DATA>(data);
}

TpmConnection::TpmConnection(const TpmLink& link) : transport_(link) {
  checkTpm(Esys_Initialize(&esys_, transport_.tcti(), nullptr), "Esys_Initialize");
  flushContextSize_ = Tss2_Sys_GetContextSize(0);
  flushContext_ = std::make_unique<unsigned char[]>(flushContextSize_);
}

TpmConnection::~TpmConnection() { Esys_Finalize(&esys_); }

void TpmConnection::flush(ESYS_TR object) noexcept {
  TPM2_HANDLE handle = 0;
  if (Esys_TR_GetTpmHandle(esys_, object, &handle) == TSS2_RC_SUCCESS) {
    auto* sys = reinterpret_cast<TSS2_SYS_CONTEXT*>(flushContext_.get());
    TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A context made afresh each time: one whose last command failed on
      // the way refuses the next.
      if (Tss2_Sys_Initialize(sys, flushContextSize_, transport_.tcti(), &abi) != TSS2_RC_SUCCESS)
        break;
      const TSS2_RC rc = Tss2_Sys_FlushContext(sys, handle);
      Tss2_Sys_Finalize(sys);
      // Done, or the TPM answered (an object that is gone already, say).
      if (rc == TSS2_RC_SUCCESS || isTpmResponse(rc)) break;
    }
  }
  Esys_TR_Close(esys_, &object);
}

}  // namespace ostrel
