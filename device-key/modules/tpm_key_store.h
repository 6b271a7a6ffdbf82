// The key store on a TPM 2.0, through tpm2-tss (ESAPI).
//
// Keys are ECC P-256 signing keys under the owner hierarchy's standard ECC
// storage key (storage_key.h). A key's key file is the TPM 2.0 key file in
// DER (key_file.h); the private part inside it is encrypted by the parent,
// so it is of use only on the TPM that made it.
#pragma once

#include <string>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

class TpmKeyStore final : public KeyStore {
 public:
  // `tcti` names the one connection to use, as "device:/dev/tpmrm0",
  // "swtpm:path=/run/swtpm/sock" or "swtpm:host=127.0.0.1,port=2321";
  // nothing else is tried. Each operation opens it, and closes it again
  // with everything flushed that the operation put on the TPM. Making a
  // store calls silenceTss() and silenceOpenSsl().
  explicit TpmKeyStore(std::string tcti) : TpmKeyStore(TpmTarget{.tcti = std::move(tcti)}) {}
  // The same on `target` (tpm_tcti.h): the kernel's device opened
  // already, whose reach is then always "reached", and the watch on which
  // every deadline is reported.
  explicit TpmKeyStore(TpmTarget target);

  // Empty when there is no TPM that this user may reach (no device, no
  // permission; for a simulator, nothing listening). Once the TPM has been
  // reached, any failure throws: it may work a moment later, so it is not
  // an answer that there is none. As createOnTpm (tpm_sign.h).
  std::optional<CreatedKey> create() override;
  SignedMessage sign(std::span<const std::uint8_t> keyFile,
                     std::span<const std::uint8_t> message) override;
  // As attestation.h tells; enroll's reach as create's.
  std::optional<Enrollment> enroll() override;
  Bytes activate(std::span<const std::uint8_t> attestationKey,
                 std::span<const std::uint8_t> credentialBlob,
                 std::span<const std::uint8_t> encryptedSecret) override;
  Certification certify(std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> attestationKey,
                        std::span<const std::uint8_t> challenge) override;

 private:
  TpmTarget target_;
};

}  // namespace ostrel
