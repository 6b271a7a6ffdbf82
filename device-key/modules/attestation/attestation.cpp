#include "device-key/modules/attestation/attestation.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "device-key/modules/attestation/endorsement_chain.h"
#include "device-key/modules/attestation/endorsement_key.h"
#include "device-key/modules/attestation/tpm_esys.h"
#include "device-key/modules/attestation/tpm_session.h"
#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/storage_key.h"
#include "device-key/modules/tpm/tpm_busy.h"
#include "device-key/modules/tpm/tpm_sapi.h"
#include "device-key/modules/tpm/tpm_signing_key.h"
#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"

namespace ostrel {
namespace {

// The policy session that the low range's EK is used under:
// PolicySecret(TPM_RH_ENDORSEMENT) with the endorsement hierarchy's (empty)
// authorisation. Flushed when this goes.
class EndorsementPolicy {
 public:
  explicit EndorsementPolicy(TpmEsys& connection) : session_(connection) {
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
  EsysTransient session_;
};

// The TPM's maker: TPM_PT_MANUFACTURER, the TCG's vendor ID ("IBM\0"), in
// a GetCapability of its own under the EK's audit session, so that a byte
// changed on the way is a failure and not another maker. It cannot come
// with the owner's authorisation (TPM_PT_PERMANENT, ownerAuthSet): a TPM
// answers the properties of one group at a time, and the makers' is among
// the fixed ones, that one among the variable ones.
std::uint32_t manufacturer(TpmEsys& connection, ESYS_TR audit) {
  TPMS_CAPABILITY_DATA* raw = nullptr;
  whileBusy([&] {
    checkTpm(Esys_GetCapability(connection.esys(), audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 1, nullptr, &raw),
             "GetCapability");
  });
  const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  const auto& properties = data->data.tpmProperties;
  if (data->capability != TPM2_CAP_TPM_PROPERTIES || properties.count != 1 ||
      properties.tpmProperty[0].property != TPM2_PT_MANUFACTURER)
    throw KeyStoreError("GetCapability: not the property asked for");
  return properties.tpmProperty[0].value;
}

// Loads the key of `parts` under the parent that keys are loaded under
// (storage_key.h) into `object`, an ESYS object: ESYS reads its name back
// (ReadPublic) for the commands that authorise it in a session.
void loadInto(TpmEsys& connection, const KeyParts& parts, EsysTransient& object) {
  SapiTransient key(connection.sys());
  loadUnderLoadingParent(connection.sys(), {{parts, key}});
  whileBusy([&] {
    checkTpm(Esys_TR_FromTPMPublic(connection.esys(), key.handle(), ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, object.out()),
             "ReadPublic");
  });
  key.release();
}

}  // namespace

std::optional<Enrollment> enrollOnTpm(const TpmTarget& target) {
  TpmEsys connection(target);
  if (!connection.thereToUse()) return std::nullopt;
  std::optional<MadeKey> made;
  TpmSapi& tpm = connection.sys();
  underMakingParent(tpm, [&](TPM2_HANDLE parent) {
    made = makeKey(tpm, parent, attestationKeyTemplate(), KeyKind::attestation);
    SapiTransient loaded(tpm);
    loadKey(tpm, parent, made->parts, loaded);
  });
  const auto ek = EndorsementKey::find(connection);
  const std::uint32_t maker = manufacturer(connection, ek->audit());
  Enrollment enrollment{.attestationKey = std::move(made->keyFile),
                        .attestationPublic = marshalledPublic(made->parts.pub.publicArea),
                        .endorsementKey = ek->publicArea(),
                        .endorsementCertificate = ek->certificate(),
                        .endorsementChain = readEndorsementChain(connection, *ek),
                        .manufacturer = maker};
  if (enrollment.attestationPublic.empty()) throw KeyStoreError("the key does not marshal");
  return enrollment;
}

Bytes activateOnTpm(const TpmTarget& target, std::span<const std::uint8_t> attestationKey,
                    std::span<const std::uint8_t> credentialBlob,
                    std::span<const std::uint8_t> encryptedSecret) {
  TpmEsys connection(target);
  if (connection.opening() != TpmOpening::reached) throw KeyStoreError("no TPM");
  const KeyParts parts = readKeyFile(attestationKey, KeyKind::attestation);
  const auto blob =
      unmarshalWhole(credentialBlob, Tss2_MU_TPM2B_ID_OBJECT_Unmarshal, "not a credential");
  const auto secret = unmarshalWhole(encryptedSecret, Tss2_MU_TPM2B_ENCRYPTED_SECRET_Unmarshal,
                                     "not an encrypted secret");
  EsysTransient ak(connection);
  loadInto(connection, parts, ak);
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

}  // namespace ostrel
