// The attestation module: key attestation's "enroll" and "activate" (attestation.h)
// behind the C boundary of tpm_module.h; the signing module
// (signing_module.cpp) answers the device key's own calls. Every exception
// stops here.
#include "device-key/contract/tpm_module.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "device-key/modules/attestation/attestation.h"
#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/endorsement_chain.h"
#include "device-key/modules/tpm/module_results.h"
#include "device-key/modules/tpm/tpm_error.h"

namespace {

// The module reads no more of a chain than the boundary has room for.
static_assert(ostrel::kMaxChainBytes <= OSTREL_TPM_CHAIN_MAX &&
              ostrel::kMaxChainCertificates <= OSTREL_TPM_CHAIN_CERTIFICATES_MAX);

using ostrel::copyOut;

// `chain` into the room of `out`, each certificate after the last.
bool copyChain(const std::vector<ostrel::Bytes>& chain, OstrelTpmEnrolled& out) {
  if (chain.size() > std::size(out.endorsementChainSizes)) return false;
  std::size_t used = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].size() > sizeof out.endorsementChain - used) return false;
    std::ranges::copy(chain[i], out.endorsementChain + used);
    used += chain[i].size();
    out.endorsementChainSizes[i] = chain[i].size();
  }
  out.endorsementChainCount = chain.size();
  return true;
}

int enroll(const OstrelTpmTarget* target, OstrelTpmEnrolled* out) noexcept {
  try {
    ostrel::silenceTss();
    ostrel::silenceOpenSsl();
    const auto enrollment = ostrel::enrollOnTpm(ostrel::tpmTargetOf(*target));
    if (!enrollment) return OSTREL_TPM_ABSENT;
    const ostrel::Bytes none;
    out->manufacturer = enrollment->manufacturer;
    return copyOut(enrollment->attestationKey, out->attestationKey, &out->attestationKeySize) &&
                   copyOut(enrollment->attestationPublic, out->attestationPublic,
                           &out->attestationPublicSize) &&
                   copyOut(enrollment->endorsementKey, out->endorsementKey,
                           &out->endorsementKeySize) &&
                   copyOut(enrollment->endorsementCertificate.value_or(none),
                           out->endorsementCertificate, &out->endorsementCertificateSize) &&
                   copyChain(enrollment->endorsementChain, *out)
               ? OSTREL_TPM_OK
               : OSTREL_TPM_FAILED;
  } catch (...) {
    return OSTREL_TPM_FAILED;
  }
}

int activate(const OstrelTpmTarget* target, const uint8_t* attestationKey,
             size_t attestationKeySize, const uint8_t* credentialBlob, size_t credentialBlobSize,
             const uint8_t* encryptedSecret, size_t encryptedSecretSize,
             OstrelTpmActivated* out) noexcept {
  try {
    ostrel::silenceTss();
    ostrel::silenceOpenSsl();
    const auto credential = ostrel::activateOnTpm(
        ostrel::tpmTargetOf(*target), {attestationKey, attestationKeySize},
        {credentialBlob, credentialBlobSize}, {encryptedSecret, encryptedSecretSize});
    return copyOut(credential, out->credential, &out->credentialSize) ? OSTREL_TPM_OK
                                                                      : OSTREL_TPM_FAILED;
  } catch (...) {
    return OSTREL_TPM_FAILED;
  }
}

constexpr OstrelTpmModule kModule{
    .create = nullptr, .sign = nullptr, .enroll = enroll, .activate = activate, .certify = nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OstrelTpmModule* OSTREL_TPM_MODULE_ENTRY() {
  return &kModule;
}
