#include "device-key/tpm/tpm_key_store.h"

#include "device-key/tpm/attestation.h"
#include "device-key/tpm/certificate.h"
#include "device-key/tpm/tpm_error.h"
#include "device-key/tpm/tpm_sign.h"

namespace ostrel {

TpmKeyStore::TpmKeyStore(TpmLink link) : link_(std::move(link)) {
  silenceTss();
  silenceOpenSsl();
}

std::optional<CreatedKey> TpmKeyStore::create() { return createOnTpm(link_); }

SignedMessage TpmKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> message) {
  return signOnTpm(link_, keyFile, message);
}

std::optional<Enrollment> TpmKeyStore::enroll() { return enrollOnTpm(link_); }

Bytes TpmKeyStore::activate(std::span<const std::uint8_t> attestationKey,
                            std::span<const std::uint8_t> credentialBlob,
                            std::span<const std::uint8_t> encryptedSecret) {
  return activateOnTpm(link_, attestationKey, credentialBlob, encryptedSecret);
}

Certification TpmKeyStore::certify(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> attestationKey,
                                   std::span<const std::uint8_t> challenge) {
  return certifyOnTpm(link_, keyFile, attestationKey, challenge);
}

}  // namespace ostrel
