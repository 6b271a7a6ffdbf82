#include "device-key/modules/tpm_key_store.h"

#include "device-key/modules/attestation/attestation.h"
#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/signing/tpm_sign.h"
#include "device-key/modules/tpm/tpm_error.h"

namespace ostrel {

TpmKeyStore::TpmKeyStore(TpmTarget target) : target_(std::move(target)) {
  silenceTss();
  silenceOpenSsl();
}

std::optional<CreatedKey> TpmKeyStore::create() { return createOnTpm(target_); }

SignedMessage TpmKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> message) {
  return signOnTpm(target_, keyFile, message);
}

std::optional<Enrollment> TpmKeyStore::enroll() { return enrollOnTpm(target_); }

Bytes TpmKeyStore::activate(std::span<const std::uint8_t> attestationKey,
                            std::span<const std::uint8_t> credentialBlob,
                            std::span<const std::uint8_t> encryptedSecret) {
  return activateOnTpm(target_, attestationKey, credentialBlob, encryptedSecret);
}

Certification TpmKeyStore::certify(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> attestationKey,
                                   std::span<const std::uint8_t> challenge) {
  return certifyOnTpm(target_, keyFile, attestationKey, challenge);
}

}  // namespace ostrel
