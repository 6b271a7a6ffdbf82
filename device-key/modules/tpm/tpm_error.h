// What a TPM command's failure is, for every layer that talks to the TPM:
// ESYS's (tpm_esys.h) and SAPI's (tpm_sign.h).
#pragma once

#include <tss2/tss2_common.h>
#include <tss2/tss2_tpm2_types.h>

#include "device-key/contract/key_store.h"

namespace ostrel {

// Keeps the TSS quiet and independent of the environment for the life of
// the process, whatever the environment holds: it logs to standard error
// and to TSS2_LOGFILE by default. The one way the key store quiets it:
// each module's entry points, and each program that holds the key store in
// its own process, call it before any TSS function (the marshalling of a
// key file included).
void silenceTss();

// A failure of the TPM or of the layers to it, with its response code.
class TpmError final : public KeyStoreError {
 public:
  TpmError(const char* what, TSS2_RC rc);
  const TSS2_RC rc;
};

// Throws TpmError naming `what` when `rc` is not success.
void checkTpm(TSS2_RC rc, const char* what);

// Whether `rc` is a response code of the TPM itself (it took the command and
// refused it), not of the TSS or the transport below it.
inline bool isTpmResponse(TSS2_RC rc) { return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER; }

// Whether `rc` is the TPM's TPM_RC_HANDLE: nothing is at the handle asked of.
inline bool isNoObject(TSS2_RC rc) {
  return isTpmResponse(rc) && (rc & (TPM2_RC_FMT1 | 0x3f)) == TPM2_RC_HANDLE;
}

}  // namespace ostrel
