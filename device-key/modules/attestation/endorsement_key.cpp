#include "device-key/modules/attestation/endorsement_key.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "device-key/modules/attestation/tpm_nv.h"
#include "device-key/modules/tpm/tpm_busy.h"
#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"

namespace ostrel {
namespace {

const std::array<EkProfile, 4> kProfiles = {{
    {0x01c00002, 0x81010001, endorsementKeyTemplate(TPM2_ALG_RSA, false), true},
    {0x01c00012, 0x81010001, endorsementKeyTemplate(TPM2_ALG_RSA, true), false},
    {0x01c0000a, 0x81010002, endorsementKeyTemplate(TPM2_ALG_ECC, false), true},
    {0x01c00014, 0x81010002, endorsementKeyTemplate(TPM2_ALG_ECC, true), false},
}};

// Whether `area` is `templ` in every field but the unique one.
bool isOfTemplate(const TPMT_PUBLIC& area, const TPMT_PUBLIC& templ) {
  TPMT_PUBLIC withoutUnique = area;
  withoutUnique.unique = templ.unique;
  const Bytes bytes = marshalledPublic(withoutUnique);
  return !bytes.empty() && bytes == marshalledPublic(templ);
}

// The first profile whose certificate index is among `indices`.
const EkProfile* profileWithCertificate(const std::vector<TPM2_HANDLE>& indices) {
  for (const EkProfile& profile : kProfiles)
    if (std::ranges::find(indices, profile.certificateIndex) != indices.end()) return &profile;
  return nullptr;
}

// The key at `profile`'s persistent handle, when it is the EK: where the
// certificate told its whole public area (`expected`), when its name is
// that area's; else when its public area, which goes into `expected`, is of
// the template. ESYS_TR_NONE otherwise, with nothing left open.
ESYS_TR persistentEk(TpmEsys& connection, const EkProfile& profile, ESYS_TR audit,
                     std::optional<TPMT_PUBLIC>& expected) {
  // Closed unless it is the EK, also when a command on the way fails.
  EsysObject persistent(connection);
  const TSS2_RC rc = whileBusy([&] {
    const TSS2_RC found =
        Esys_TR_FromTPMPublic(connection.esys(), profile.persistentHandle, ESYS_TR_NONE,
                              ESYS_TR_NONE, ESYS_TR_NONE, persistent.out());
    if (found != TSS2_RC_SUCCESS && !isNoObject(found)) checkTpm(found, "ReadPublic");
    return found;
  });
  if (rc != TSS2_RC_SUCCESS) return ESYS_TR_NONE;
  if (expected) {
    TPM2B_NAME* name = nullptr;
    checkTpm(Esys_TR_GetName(connection.esys(), persistent.handle(), &name), "Esys_TR_GetName");
    const EsysPtr<TPM2B_NAME> freeName(name);
    const bool matches =
        Bytes(name->name, name->name + std::min<std::size_t>(name->size, sizeof name->name)) ==
        objectName(*expected);
    return matches ? persistent.release() : ESYS_TR_NONE;
  }
  TPM2B_PUBLIC* pub = nullptr;
  whileBusy([&] {
    checkTpm(Esys_ReadPublic(connection.esys(), persistent.handle(), audit, ESYS_TR_NONE,
                             ESYS_TR_NONE, &pub, nullptr, nullptr),
             "ReadPublic");
  });
  const EsysPtr<TPM2B_PUBLIC> freePub(pub);
  if (!isOfTemplate(pub->publicArea, profile.templ.publicArea)) return ESYS_TR_NONE;
  expected = pub->publicArea;
  return persistent.release();
}

}  // namespace

std::span<const EkProfile> ekProfiles() { return kProfiles; }

std::unique_ptr<EndorsementKey> EndorsementKey::find(TpmEsys& connection) {
  std::unique_ptr<EndorsementKey> ek(new EndorsementKey(connection));
  const ESYS_TR audit = ek->audit();
  // The EK certificates' indices and the chain's, in one list.
  const std::vector<TPM2_HANDLE> indices = nvIndices(connection, audit, 0x01c00000, kChainLast);
  const EkProfile* withCertificate = profileWithCertificate(indices);
  std::ranges::copy_if(indices, std::back_inserter(ek->chainIndices_),
                       [](TPM2_HANDLE index) { return index >= kChainFirst; });
  ek->profile_ = withCertificate ? withCertificate : &kProfiles[0];
  const EkProfile& profile = ek->profile();

  // With a certificate, the EK's whole public area is known before the TPM
  // is asked for it: a persistent key is that one when its name is.
  std::optional<TPMT_PUBLIC> expected;
  if (withCertificate) {
    Bytes nv = readNv(connection, profile.certificateIndex, audit, kMaxCertificate);
    nv.resize(certificateLength(nv));
    expected = profile.templ.publicArea;
    expected->unique = certificateKey(nv, profile.templ.publicArea);
    ek->certificate_ = std::move(nv);
  }

  const ESYS_TR persistent = persistentEk(connection, profile, audit, expected);
  if (persistent != ESYS_TR_NONE) {
    ek->handle_ = persistent;
    ek->public_ = marshalledPublic(*expected);
    return ek;
  }

  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* rawPub = nullptr;
  whileBusy([&] {
    checkTpm(Esys_CreatePrimary(connection.esys(), ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, audit,
                                ESYS_TR_NONE, &sensitive, &profile.templ, &outsideInfo, &pcrs,
                                &ek->handle_, &rawPub, nullptr, nullptr, nullptr),
             "CreatePrimary");
  });
  ek->derived_ = true;
  const EsysPtr<TPM2B_PUBLIC> pub(rawPub);
  if (!isOfTemplate(pub->publicArea, profile.templ.publicArea))
    throw KeyStoreError("the derived EK is not of its template");
  ek->public_ = marshalledPublic(pub->publicArea);
  if (expected && ek->public_ != marshalledPublic(*expected))
    throw KeyStoreError("the EK certificate's key is not the TPM's EK");
  return ek;
}

EndorsementKey::~EndorsementKey() {
  if (handle_ == ESYS_TR_NONE) return;
  if (derived_)
    connection_.flush(handle_);
  else
    Esys_TR_Close(connection_.esys(), &handle_);
}

}  // namespace ostrel
