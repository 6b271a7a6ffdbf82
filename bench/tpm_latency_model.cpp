#include "bench/tpm_latency_model.h"

#include <tss2/tss2_tpm2_types.h>

namespace ostrel::harness {

// Published figures: wolfTPM's README ("TPM2 Benchmarks"), an Infineon
// OPTIGA SLB 9670 on SPI at 43 MHz, means over about a second of runs:
//   ECC 256 key gen      231.350 ms  (a key from the hierarchy's seed: the
//                                     work of CreatePrimary, and of Create)
//   ECDSA 256 sign        68.865 ms
//   RSA 2048 public        8.893 ms  (the lightest command it lists)
// The same README has an ST33TP at 33 MHz at 219.770 ms and 42.338 ms.
// It gives no figure for Load, ReadPublic, FlushContext or GetCapability;
// those below are our assumptions, kept under its lightest command (and
// so for NV_ReadPublic and NV_Read, and ActivateCredential's): Load
// decrypts and checks the private part (symmetric work, no key
// generation), the others only read or drop state.
std::chrono::microseconds discreteTpmLatency(std::uint32_t code, std::uint32_t response) {
  using std::chrono::microseconds;
  // A command refused for one of its handles (TPM_RC_HANDLE: nothing at a
  // persistent handle, say) is refused as the TPM validates its handle
  // area, before any of its work: as the lightest reads below, whatever the
  // command. Any other answer is the command's work.
  constexpr std::uint32_t kFormat1 = TPM2_RC_FMT1, kParameter = TPM2_RC_P;
  if ((response & kFormat1) != 0 && (response & kParameter) == 0 &&
      (response & (kFormat1 | 0x3f)) == TPM2_RC_HANDLE)
    return microseconds(2000);
  switch (code) {
    case TPM2_CC_CreatePrimary:
    case TPM2_CC_Create:
      return microseconds(231350);
    case TPM2_CC_Sign:
    case TPM2_CC_Certify:  // an ECDSA signature over the attestation it makes
      return microseconds(68865);
    case TPM2_CC_ActivateCredential:
      // assumed: an RSA 2048 private-key operation (the secret's OAEP
      // decryption), of the order of a signature with the same key
      return microseconds(136000);
    case TPM2_CC_Load:
      return microseconds(8000);  // assumed
    case TPM2_CC_ReadPublic:
    case TPM2_CC_FlushContext:
    case TPM2_CC_GetCapability:
    case TPM2_CC_NV_ReadPublic:
    case TPM2_CC_NV_Read:
      return microseconds(2000);  // assumed
    default:
      return microseconds(8893);  // assumed: as the lightest listed command
  }
}

}  // namespace ostrel::harness
