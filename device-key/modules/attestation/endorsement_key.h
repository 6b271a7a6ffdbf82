// The TPM's endorsement key (EK): the decrypt-only primary key of the
// endorsement hierarchy, whose certificate from the TPM's maker the TPM
// keeps in NV. Credential activation (attestation.h) binds an attestation
// key to it. This file is the whole rule of which EK that is.
//
// - The EK is that of the TCG's EK credential profile whose certificate the
//   TPM holds, in this order: RSA 2048 (template L-1, certificate at NV
//   index 0x01c00002), RSA 2048 of the high range (H-1, 0x01c00012), ECC
//   P-256 (L-2, 0x01c0000a), ECC P-256 of the high range (H-2, 0x01c00014).
//   A TPM without any of them has the RSA 2048 EK of template L-1 and no
//   certificate.
// - The key at the profile's persistent handle (0x81010001 for RSA,
//   0x81010002 for ECC) is used only when its public area is the template's
//   and its key the certificate's (with no certificate: the template's in
//   every field but the key). Otherwise the EK is derived again from the
//   template with CreatePrimary, which takes seconds on some TPMs and needs
//   the endorsement hierarchy's authorisation to be empty.
// - A certificate whose key is not that EK's is a failure, never a pair of
//   an EK and another key's certificate.
// - Every response on the way (the NV indices, the certificate, the EK's
//   public area) comes under an audit session (tpm_session.h): nothing else
//   could tell a certificate changed on the way, or a list without its
//   index, from the TPM's.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device-key/contract/key_store.h"
#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/tpm_esys.h"
#include "device-key/modules/attestation/tpm_session.h"

namespace ostrel {

// One profile of the TCG's EK credential profile that the key store knows.
struct EkProfile {
  TPM2_HANDLE certificateIndex;
  TPM2_HANDLE persistentHandle;
  TPM2B_PUBLIC templ;
  // The low range's templates leave userWithAuth clear: their EK is used
  // only under the policy PolicySecret(TPM_RH_ENDORSEMENT). The high range's
  // take the empty authorisation value.
  bool needsPolicy;
};

// The profiles in the order of preference above; the first is the one
// used without a certificate.
std::span<const EkProfile> ekProfiles();

// The TCG's range of NV indices for the certificates of the EK
// certificate's issuers, which some makers keep in the TPM
// (endorsement_chain.h).
inline constexpr TPM2_HANDLE kChainFirst = 0x01c00100;
inline constexpr TPM2_HANDLE kChainLast = 0x01c001ff;

class EndorsementKey {
 public:
  // Finds the EK by the rule above: StartAuthSession (the audit session),
  // one GetCapability of the NV indices (of the EK certificates and of the
  // chain's range), for a certificate two NV_ReadPublic and its NV_Reads,
  // one ReadPublic of the persistent handle (two without a certificate),
  // and CreatePrimary when that is not the key. Throws KeyStoreError.
  static std::unique_ptr<EndorsementKey> find(TpmEsys& connection);

  ~EndorsementKey();
  EndorsementKey(const EndorsementKey&) = delete;
  EndorsementKey& operator=(const EndorsementKey&) = delete;

  ESYS_TR handle() const { return handle_; }
  const EkProfile& profile() const { return *profile_; }
  // The audit session, for a command with the EK whose response nothing
  // else checks; flushed when this goes.
  ESYS_TR audit() const { return audit_.handle(); }
  // The EK's public area, marshalled (TPMT_PUBLIC).
  const Bytes& publicArea() const { return public_; }
  // The certificate's DER, without whatever padding follows it in NV.
  const std::optional<Bytes>& certificate() const { return certificate_; }
  // The NV indices that the TPM has in the chain's range, in order, from
  // the same GetCapability.
  const std::vector<TPM2_HANDLE>& chainIndices() const { return chainIndices_; }

 private:
  explicit EndorsementKey(TpmEsys& connection) : connection_(connection), audit_(connection) {}

  TpmEsys& connection_;
  const EkProfile* profile_ = nullptr;
  AuditSession audit_;
  ESYS_TR handle_ = ESYS_TR_NONE;
  bool derived_ = false;  // flushed when this goes, not just forgotten
  Bytes public_;
  std::optional<Bytes> certificate_;
  std::vector<TPM2_HANDLE> chainIndices_;
};

}  // namespace ostrel
