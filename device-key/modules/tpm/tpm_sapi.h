// SAPI, the TSS's layer of single TPM commands, over our transport: for the
// work that needs no ESYS object (the signing path, which then loads no
// OpenSSL, and the flushes of every object).
#pragma once

#include <tss2/tss2_sys.h>

#include <memory>
#include <utility>

#include "device-key/modules/tpm/tpm_error.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

// One password session with the empty password: the authorisation of every
// object and hierarchy that the key store uses.
TSS2L_SYS_AUTH_COMMAND emptyPassword();

// Commands on the TPM of a transport, each on a SAPI context of its own.
class TpmSapi {
 public:
  explicit TpmSapi(TSS2_TCTI_CONTEXT* tcti);
  TpmSapi(const TpmSapi&) = delete;
  TpmSapi& operator=(const TpmSapi&) = delete;

  // What `command(sys)` answers, on a context made afresh: one whose last
  // command failed on the way refuses the next.
  template <class Command>
  TSS2_RC run(Command command) {
    auto* sys = reinterpret_cast<TSS2_SYS_CONTEXT*>(context_.get());
    TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
    if (const TSS2_RC rc = Tss2_Sys_Initialize(sys, size_, tcti_, &abi); rc != TSS2_RC_SUCCESS)
      return rc;
    const TSS2_RC rc = command(sys);
    Tss2_Sys_Finalize(sys);
    return rc;
  }

  // Flushes the transient object at `handle`, sent a second time when the
  // first did not get through; a TPM that answers either way (an object
  // gone already, say) is done.
  void flush(TPM2_HANDLE handle) noexcept;

 private:
  TSS2_TCTI_CONTEXT* tcti_;
  size_t size_;
  std::unique_ptr<unsigned char[]> context_;
};

// Whether the owner hierarchy has an authorisation value (ownerAuthSet of
// TPM_PT_PERMANENT), so that deriving the storage key would need it. One
// GetCapability, not asked again of a busy TPM (see whileBusy). Throws
// KeyStoreError (TpmError for the TPM's refusals).
bool ownerAuthSet(TpmSapi& tpm);

// A transient object on the TPM, flushed when this goes.
class SapiTransient {
 public:
  explicit SapiTransient(TpmSapi& tpm) : tpm_(tpm) {}
  ~SapiTransient() {
    if (handle_ != 0) tpm_.flush(handle_);
  }
  SapiTransient(const SapiTransient&) = delete;
  SapiTransient& operator=(const SapiTransient&) = delete;
  TPM2_HANDLE handle() const { return handle_; }
  TPM2_HANDLE* out() { return &handle_; }
  // Flushes the object, if any, and holds none.
  void reset() noexcept {
    if (handle_ != 0) tpm_.flush(handle_);
    handle_ = 0;
  }
  // Hands the object over to whoever flushes it then.
  TPM2_HANDLE release() noexcept { return std::exchange(handle_, 0); }

 private:
  TpmSapi& tpm_;
  TPM2_HANDLE handle_ = 0;
};

}  // namespace ostrel
