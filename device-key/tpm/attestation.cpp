#include "device-key/tpm/attestation.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstring>

#include "device-key/p256/p256.h"
#include "device-key/tpm/endorsement_chain.h"
#include "device-key/tpm/endorsement_key.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tpm_session.h"
#include "device-key/tpm/tpm_signing_key.h"
#include "device-key/tpm/tpm_templates.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

template <class B>
bool sameBytes(const B& sized, std::span<const std::uint8_t> bytes) {
  return sized.size <= sizeof sized.buffer &&
         std::ranges::equal(std::span(sized.buffer, sized.size), bytes);
}

// The policy session that the low range's EK is used under:
// PolicySecret(TPM_RH_ENDORSEMENT) with the endorsement hierarchy's (empty)
// authorisation. Flushed when this goes.
class EndorsementPolicy {
 public:
  // session_ is fully built before the body runs, so its destructor still runs when PolicySecret
  // throws here.
  explicit EndorsementPolicy(TpmConnection& connection) : session_(connection) {
    startSession(connection, TPM2_SE_POLICY, session_);
    whileBusy([&] {
      checkTpm(Esys_PolicySecret(connection.esys(), ESYS_TR_RH_ENDORSEMENT, session_.handle(),
                                 ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, nullptr, nullptr,
                                 nullptr, 0, nullptr, nullptr),
               "PolicySecret");
    });
  }
  ESYS_TR handle() const { return session_.handle(); }

 private:
  Transient session_;
};

}  // namespace

Enrollment enrollOn(TpmConnection& connection) {
  std::optional<MadeKey> made;
  underCreateParent(connection, ownerAuthSet(connection), [&](const StorageKey& parent) {
    made = makeKeyUnder(connection, parent, attestationKeyTemplate(), KeyKind::attestation);
    TpmSigningKey(connection, made->parts).loadUnder(parent);
  });
  const auto ek = EndorsementKey::find(connection);
  Enrollment enrollment{.attestationKey = std::move(made->keyFile),
                        .attestationPublic = marshalledPublic(made->parts.pub.publicArea),
                        .endorsementKey = ek->publicArea(),
                        .endorsementCertificate = ek->certificate(),
                        .endorsementChain = readEndorsementChain(connection, *ek)};
  if (enrollment.attestationPublic.empty()) throw KeyStoreError("the key does not marshal");
  return enrollment;
}

Bytes activateOn(TpmConnection& connection, std::span<const std::uint8_t> attestationKey,
                 std::span<const std::uint8_t> credentialBlob,
                 std::span<const std::uint8_t> encryptedSecret) {
  const KeyParts parts = readKeyFile(attestationKey, KeyKind::attestation);
  const auto blob =
      unmarshalWhole(credentialBlob, Tss2_MU_TPM2B_ID_OBJECT_Unmarshal, "not a credential");
  const auto secret = unmarshalWhole(encryptedSecret, Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal,
                                     "not an encrypted secret");
  TpmSigningKey ak(connection, parts);
  underSignParent(connection, [&](const StorageKey& parent) { ak.loadUnder(parent); });
  const auto ek = EndorsementKey::find(connection);
  std::optional<EndorsementPolicy> policy;
  if (ek->profile().needsPolicy) policy.emplace(connection);
  TPM2B_DIGEST* raw = nullptr;
  // A failure is final: the policy session is spent by a refused command.
  // The credential comes back under the EK's audit session: the helper
  // cannot tell a right secret from a wrong one itself.
  checkTpm(Esys_ActivateCredential(connection.esys(), ak.handle(), ek->handle(), ESYS_TR_PASSWORD,
                                   policy ? policy->handle() : ESYS_TR_PASSWORD, ek->audit(), &blob,
                                   &secret, &raw),
           "ActivateCredential");
  const EsysPtr<TPM2B_DIGEST> credential(raw);
  if (credential->size > sizeof credential->buffer) throw KeyStoreError("ActivateCredential");
  return Bytes(credential->buffer, credential->buffer + credential->size);
}

bool isCertificationOf(std::span<const std::uint8_t> attestation,
                       std::span<const std::uint8_t> name,
                       std::span<const std::uint8_t> challenge) {
  const auto parsed = unmarshalled(attestation, Tss2_MU_TPMS_ATTEST_Unmarshal);
  if (!parsed) return false;
  const TPMS_ATTEST& attest = *parsed;
  return attest.magic == TPM2_GENERATED_VALUE && attest.type == TPM2_ST_ATTEST_CERTIFY &&
         sameBytes(attest.extraData, challenge) &&
         attest.attested.certify.name.size <= sizeof attest.attested.certify.name.name &&
         std::ranges::equal(
             std::span(attest.attested.certify.name.name, attest.attested.certify.name.size), name);
}

Certification certifyOn(TpmConnection& connection, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> attestationKey,
                        std::span<const std::uint8_t> challenge) {
  if (challenge.size() < kMinChallenge || challenge.size() > kMaxChallenge)
    throw KeyStoreError("a challenge of another size");
  TpmSigningKey key(connection, readKeyFile(keyFile, KeyKind::signing));
  TpmSigningKey ak(connection, readKeyFile(attestationKey, KeyKind::attestation));
  // The name that the attestation must hold, by the key's own name
  // algorithm, as the TPM computes it.
  const Bytes name = objectName(key.parts().pub.publicArea);
  if (name.empty())
    throw KeyStoreError("the key's name algorithm is not SHA-256, SHA-384 or SHA-512");
  underSignParent(connection, [&](const StorageKey& parent) {
    key.loadUnder(parent);
    ak.loadUnder(parent);
  });
  TPM2B_DATA qualifyingData{};
  qualifyingData.size = static_cast<UINT16>(challenge.size());
  std::memcpy(qualifyingData.buffer, challenge.data(), challenge.size());
  const TPMT_SIG_SCHEME scheme = ecdsaScheme();
  TPM2B_ATTEST* rawAttest = nullptr;
  TPMT_SIGNATURE* rawSignature = nullptr;
  whileBusy([&] {
    checkTpm(Esys_Certify(connection.esys(), key.handle(), ak.handle(), ESYS_TR_PASSWORD,
                          ESYS_TR_PASSWORD, ESYS_TR_NONE, &qualifyingData, &scheme, &rawAttest,
                          &rawSignature),
             "Certify");
  });
  const EsysPtr<TPM2B_ATTEST> attest(rawAttest);
  const EsysPtr<TPMT_SIGNATURE> signature(rawSignature);
  if (attest->size > sizeof attest->attestationData) throw KeyStoreError("Certify");
  Certification out{
      .attestation = Bytes(attest->attestationData, attest->attestationData + attest->size),
      .signature = derOf(*signature),
      .keyPublic = marshalledPublic(key.parts().pub.publicArea),
      .publicKey = key.publicKey()};
  // What came back from the TPM is checked, not trusted.
  if (!isCertificationOf(out.attestation, name, challenge) ||
      !verifySignature(ak.publicKey(), out.attestation, out.signature))
    throw KeyStoreError("the TPM's attestation does not verify");
  return out;
}

}  // namespace ostrel
