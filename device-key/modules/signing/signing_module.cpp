// The signing module: "create", "sign" and "certify", the device key's own
// calls, behind the C boundary of tpm_module.h, on SAPI and Nettle alone
// (tpm_sign.h), so that they load and start neither OpenSSL nor ESYS. Key
// attestation's enroll and activate are the attestation module's (attestation_module.cpp).
// Every exception stops here.
#include "device-key/contract/tpm_module.h"
#include "device-key/modules/signing/tpm_sign.h"
#include "device-key/modules/tpm/module_results.h"
#include "device-key/modules/tpm/tpm_error.h"

namespace {

int create(const OstrelTpmTarget* target, OstrelTpmCreated* out) noexcept {
  try {
    ostrel::silenceTss();
    const auto key = ostrel::createOnTpm(ostrel::tpmTargetOf(*target));
    if (!key) return OSTREL_TPM_ABSENT;
    return ostrel::copyOut(key->keyFile, out->keyFile, &out->keyFileSize) &&
                   ostrel::copyOut(key->publicKey, out->publicKey, nullptr)
               ? OSTREL_TPM_OK
               : OSTREL_TPM_FAILED;
  } catch (...) {
    return OSTREL_TPM_FAILED;
  }
}

int sign(const OstrelTpmTarget* target, const uint8_t* keyFile, size_t keyFileSize,
         const uint8_t* message, size_t messageSize, OstrelTpmSigned* out) noexcept {
  try {
    ostrel::silenceTss();
    const auto signed_ = ostrel::signOnTpm(ostrel::tpmTargetOf(*target), {keyFile, keyFileSize},
                                           {message, messageSize});
    return ostrel::copyOut(signed_.publicKey, out->publicKey, nullptr) &&
                   ostrel::copyOut(signed_.signature, out->signature, &out->signatureSize)
               ? OSTREL_TPM_OK
               : OSTREL_TPM_FAILED;
  } catch (...) {
    return OSTREL_TPM_FAILED;
  }
}

int certify(const OstrelTpmTarget* target, const uint8_t* keyFile, size_t keyFileSize,
            const uint8_t* attestationKey, size_t attestationKeySize, const uint8_t* challenge,
            size_t challengeSize, OstrelTpmCertified* out) noexcept {
  try {
    ostrel::silenceTss();
    const auto certified =
        ostrel::certifyOnTpm(ostrel::tpmTargetOf(*target), {keyFile, keyFileSize},
                             {attestationKey, attestationKeySize}, {challenge, challengeSize});
    return ostrel::copyOut(certified.attestation, out->attestation, &out->attestationSize) &&
                   ostrel::copyOut(certified.signature, out->signature, &out->signatureSize) &&
                   ostrel::copyOut(certified.keyPublic, out->keyPublic, &out->keyPublicSize) &&
                   ostrel::copyOut(certified.publicKey, out->publicKey, nullptr)
               ? OSTREL_TPM_OK
               : OSTREL_TPM_FAILED;
  } catch (...) {
    return OSTREL_TPM_FAILED;
  }
}

constexpr OstrelTpmModule kModule{
    .create = create, .sign = sign, .enroll = nullptr, .activate = nullptr, .certify = certify};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OstrelTpmModule* OSTREL_TPM_MODULE_ENTRY() {
  return &kModule;
}
