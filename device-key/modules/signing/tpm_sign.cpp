#include "device-key/modules/signing/tpm_sign.h"

#include <algorithm>
#include <cstring>

#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/storage_key.h"
#include "device-key/modules/tpm/tpm_busy.h"
#include "device-key/modules/tpm/tpm_sapi.h"
#include "device-key/modules/tpm/tpm_signing_key.h"
#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/p256/signature.h"

namespace ostrel {
namespace {

// Makes a compact-representable device key under `parent` and makes sure
// of it before it is answered: its key file reads back as sign will read
// it, and it loads under `parent`. The TPM loads a key only when its
// private part carries the parent's integrity value over the public area,
// which nothing but this TPM can make, so a public or private part changed
// on the way from the TPM does not load.
CreatedKey createUnder(TpmSapi& tpm, TPM2_HANDLE parent) {
  for (int attempt = 0; attempt < kCompactTries; ++attempt) {
    MadeKey made = makeKey(tpm, parent, signingKeyTemplate(), KeyKind::signing);
    Bytes point = publicPoint(made.parts.pub.publicArea);
    if (!isCompactRepresentable(point)) continue;
    SapiTransient loaded(tpm);
    loadKey(tpm, parent, made.parts, loaded);
    return CreatedKey{.keyFile = std::move(made.keyFile), .publicKey = std::move(point)};
  }
  throw KeyStoreError("no compact-representable key");
}

template <class B>
bool sameBytes(const B& sized, std::span<const std::uint8_t> bytes) {
  return sized.size <= sizeof sized.buffer &&
         std::ranges::equal(std::span(sized.buffer, sized.size), bytes);
}

}  // namespace

std::optional<CreatedKey> createOnTpm(const TpmTarget& target) {
  TpmTcti transport(target);
  if (!transport.thereToUse()) return std::nullopt;
  TpmSapi tpm(transport.tcti());
  std::optional<CreatedKey> created;
  underMakingParent(tpm, [&](TPM2_HANDLE parent) { created = createUnder(tpm, parent); });
  return created;
}

TPMT_SIG_SCHEME ecdsaScheme() {
  TPMT_SIG_SCHEME scheme{};
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

Bytes publicPoint(const TPMT_PUBLIC& area) {
  const auto& point = area.unique.ecc;
  return x963Point({point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
}

Bytes derOf(const TPMT_SIGNATURE& signature) {
  if (signature.sigAlg != TPM2_ALG_ECDSA) throw KeyStoreError("not an ECDSA signature");
  const auto& ecdsa = signature.signature.ecdsa;
  if (ecdsa.signatureR.size > sizeof ecdsa.signatureR.buffer ||
      ecdsa.signatureS.size > sizeof ecdsa.signatureS.buffer)
    throw KeyStoreError("not an ECDSA signature");
  return derSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                      {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
}

SignedMessage signOnTpm(const TpmTarget& target, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> message) {
  const KeyParts parts = readKeyFile(keyFile);
  TpmTcti transport(target);
  if (transport.opening() != TpmOpening::reached) throw KeyStoreError("no TPM");
  TpmSapi tpm(transport.tcti());
  SapiTransient key(tpm);
  loadUnderLoadingParent(tpm, {{parts, key}});

  const Bytes digestBytes = sha256(message);
  TPM2B_DIGEST digest{};
  digest.size = static_cast<UINT16>(digestBytes.size());
  std::memcpy(digest.buffer, digestBytes.data(), digestBytes.size());
  const TPMT_SIG_SCHEME scheme = ecdsaScheme();
  TPMT_TK_HASHCHECK validation{};
  validation.tag = TPM2_ST_HASHCHECK;
  validation.hierarchy = TPM2_RH_NULL;
  const TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  TPMT_SIGNATURE signature{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  whileBusy([&] {
    checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
      return Tss2_Sys_Sign(sys, key.handle(), &auth, &digest, &scheme, &validation, &signature,
                           &response);
    }),
             "Sign");
  });
  Bytes der = derOf(signature);
  Bytes publicKey = publicPoint(parts.pub.publicArea);
  // What came back from the TPM is checked, not trusted: a response changed
  // on the way would otherwise be answered as a signature.
  if (!verifySignature(publicKey, message, der))
    throw KeyStoreError("the TPM's signature does not verify");
  return SignedMessage{.publicKey = std::move(publicKey), .signature = std::move(der)};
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

Certification certifyOnTpm(const TpmTarget& target, std::span<const std::uint8_t> keyFile,
                           std::span<const std::uint8_t> attestationKey,
                           std::span<const std::uint8_t> challenge) {
  if (challenge.size() < kMinChallenge || challenge.size() > kMaxChallenge)
    throw KeyStoreError("a challenge of another size");
  const KeyParts keyParts = readKeyFile(keyFile, KeyKind::signing);
  const KeyParts akParts = readKeyFile(attestationKey, KeyKind::attestation);
  // The name that the attestation must hold, by the key's own name
  // algorithm, as the TPM computes it.
  const Bytes name = objectName(keyParts.pub.publicArea);
  if (name.empty())
    throw KeyStoreError("the key's name algorithm is not SHA-256, SHA-384 or SHA-512");
  TpmTcti transport(target);
  if (transport.opening() != TpmOpening::reached) throw KeyStoreError("no TPM");
  TpmSapi tpm(transport.tcti());
  SapiTransient key(tpm), ak(tpm);
  loadUnderLoadingParent(tpm, {{keyParts, key}, {akParts, ak}});

  TPM2B_DATA qualifyingData{};
  qualifyingData.size = static_cast<UINT16>(challenge.size());
  std::memcpy(qualifyingData.buffer, challenge.data(), challenge.size());
  const TPMT_SIG_SCHEME scheme = ecdsaScheme();
  TSS2L_SYS_AUTH_COMMAND auth = emptyPassword();
  auth.count = 2;  // the key's, then the AK's
  auth.auths[1] = auth.auths[0];
  TPM2B_ATTEST attest{};
  TPMT_SIGNATURE signature{};
  TSS2L_SYS_AUTH_RESPONSE response{};
  whileBusy([&] {
    checkTpm(tpm.run([&](TSS2_SYS_CONTEXT* sys) {
      return Tss2_Sys_Certify(sys, key.handle(), ak.handle(), &auth, &qualifyingData, &scheme,
                              &attest, &signature, &response);
    }),
             "Certify");
  });
  if (attest.size > sizeof attest.attestationData) throw KeyStoreError("Certify");
  Certification out{
      .attestation = Bytes(attest.attestationData, attest.attestationData + attest.size),
      .signature = derOf(signature),
      .keyPublic = marshalledPublic(keyParts.pub.publicArea),
      .publicKey = publicPoint(keyParts.pub.publicArea)};
  // What came back from the TPM is checked, not trusted.
  if (!isCertificationOf(out.attestation, name, challenge) ||
      !verifySignature(publicPoint(akParts.pub.publicArea), out.attestation, out.signature))
    throw KeyStoreError("the TPM's attestation does not verify");
  return out;
}

}  // namespace ostrel
