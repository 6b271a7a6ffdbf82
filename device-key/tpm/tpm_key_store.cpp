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
namespace {

// Makes a compact-representable key under `parent` and makes sure of it
// before it is answered: its key file reads back as sign will read it, and
// it loads under `parent`. The TPM loads a key only when its private part
// carries the parent's integrity value over the public area, which nothing
// but this TPM can make, so a public or private part changed on the way
// from the TPM does not load.
CreatedKey createUnder(TpmConnection& connection, const StorageKey& parent) {
  for (int attempt = 0; attempt < TpmKeyStore::kCompactTries; ++attempt) {
    MadeKey made = makeKeyUnder(connection, parent, signingKeyTemplate(), KeyKind::signing);
    Bytes point = publicPoint(made.parts.pub.publicArea);
    if (!isCompactRepresentable(point)) continue;
    TpmSigningKey(connection, made.parts).loadUnder(parent);
    return CreatedKey{.keyFile = std::move(made.keyFile), .publicKey = std::move(point)};
  }
  throw KeyStoreError("no compact-representable key");
}

}  // namespace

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

std::optional<CreatedKey> TpmKeyStore::create() {
  TpmConnection tpm(link_);
  if (!reached(tpm)) return std::nullopt;
  std::optional<CreatedKey> created;
  underCreateParent(tpm, ownerAuthSet(tpm),
                    [&](const StorageKey& parent) { created = createUnder(tpm, parent); });
  return created;
}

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
