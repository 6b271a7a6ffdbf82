#include "device-key/tpm/tpm_key_store.h"

#include <tss2/tss2_esys.h>

#include "device-key/p256/p256.h"
#include "device-key/tpm/attestation.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tpm_connection.h"
#include "device-key/tpm/tpm_sign.h"
#include "device-key/tpm/tpm_signing_key.h"
#include "device-key/tpm/tpm_templates.h"

namespace ostrel {

TpmKeyStore::TpmKeyStore(TpmLink link) : link_(std::move(link)) { silenceTpmLibraries(); }

namespace {

// Whether `tpm` is there for this user: false when it is not, and a
// KeyStoreError when it is but cannot be opened.
bool reached(const TpmConnection& tpm) {
  switch (tpm.reach()) {
    case TpmReach::reached:
      return true;
    case TpmReach::absent:
    case TpmReach::denied:
      return false;
    case TpmReach::failed:
      break;
  }
  throw KeyStoreError("cannot open the TPM");
}

}  // namespace

std::optional<CreatedKey> TpmKeyStore::create() { return createOnTpm(link_); }

SignedMessage TpmKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> message) {
  return signOnTpm(link_, keyFile, message);
}

std::optional<Enrollment> TpmKeyStore::enroll() {
  TpmConnection tpm(link_);
  if (!reached(tpm)) return std::nullopt;
  return enrollOn(tpm);
}

Bytes TpmKeyStore::activate(std::span<const std::uint8_t> attestationKey,
                            std::span<const std::uint8_t> credentialBlob,
                            std::span<const std::uint8_t> encryptedSecret) {
  TpmConnection tpm(link_);
  if (tpm.reach() != TpmReach::reached) throw KeyStoreError("no TPM");
  return activateOn(tpm, attestationKey, credentialBlob, encryptedSecret);
}

Certification TpmKeyStore::certify(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> attestationKey,
                                   std::span<const std::uint8_t> challenge) {
  return certifyOnTpm(link_, keyFile, attestationKey, challenge);
}

}  // namespace ostrel
