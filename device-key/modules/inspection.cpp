#include "device-key/modules/inspection.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <algorithm>

#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/endorsement_key.h"
#include "device-key/modules/attestation/tpm_esys.h"
#include "device-key/modules/tpm/tss_marshal.h"

namespace ostrel {

std::optional<EndorsementKeyFields> endorsementKeyFields(std::span<const std::uint8_t> publicArea) {
  const auto ek = unmarshalled(publicArea, Tss2_MU_TPMT_PUBLIC_Unmarshal);
  if (!ek) return std::nullopt;
  if (ek->type == TPM2_ALG_RSA && ek->parameters.rsaDetail.keyBits == 2048 &&
      ek->unique.rsa.size <= sizeof ek->unique.rsa.buffer) {
    const auto& n = ek->unique.rsa;
    const std::uint32_t e = ek->parameters.rsaDetail.exponent;
    return EndorsementKeyFields{.rsa = true,
                                .exponent = e != 0 ? e : 65537,
                                .modulus = Bytes(n.buffer, n.buffer + n.size),
                                .x = {},
                                .y = {}};
  }
  const auto& point = ek->unique.ecc;
  if (ek->type == TPM2_ALG_ECC && ek->parameters.eccDetail.curveID == TPM2_ECC_NIST_P256 &&
      point.x.size <= sizeof point.x.buffer && point.y.size <= sizeof point.y.buffer)
    return EndorsementKeyFields{.rsa = false,
                                .exponent = 0,
                                .modulus = {},
                                .x = Bytes(point.x.buffer, point.x.buffer + point.x.size),
                                .y = Bytes(point.y.buffer, point.y.buffer + point.y.size)};
  return std::nullopt;
}

bool certifiesEndorsementKey(std::span<const std::uint8_t> certificate,
                             std::span<const std::uint8_t> publicArea) {
  const auto ek = unmarshalled(publicArea, Tss2_MU_TPMT_PUBLIC_Unmarshal);
  if (!ek) return false;
  try {
    TPMT_PUBLIC expected = *ek;
    expected.unique = certificateKey(certificate, *ek);
    return marshalledPublic(expected) == marshalledPublic(*ek);
  } catch (const KeyStoreError&) {
    return false;
  }
}

std::string certificateIssuer(std::span<const std::uint8_t> certificate) {
  const unsigned char* p = certificate.data();
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certificate.size())), X509_free);
  if (!cert || p != certificate.data() + certificate.size())
    throw KeyStoreError("not a certificate");
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert.get()), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    throw KeyStoreError("cannot print the issuer");
  char* text = nullptr;
  const long size = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

namespace {

std::unique_ptr<TpmEsys> opened(const TpmTarget& target) {
  silenceTss();
  silenceOpenSsl();
  return std::make_unique<TpmEsys>(target);
}

}  // namespace

TpmInspection::TpmInspection(const TpmTarget& target) : tpm_(opened(target)) {}

TpmInspection::~TpmInspection() = default;

TpmOpening TpmInspection::opening() const { return tpm_->opening(); }

bool TpmInspection::timedOut() const { return tpm_->timedOut(); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> TpmInspection::properties(
    std::uint32_t first) {
  const auto data = getCapability(*tpm_, TPM2_CAP_TPM_PROPERTIES, first, TPM2_MAX_TPM_PROPERTIES);
  const auto& list = data->data.tpmProperties;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < list.count && i < TPM2_MAX_TPM_PROPERTIES; ++i)
    out.emplace_back(list.tpmProperty[i].property, list.tpmProperty[i].value);
  return out;
}

std::vector<std::uint16_t> TpmInspection::eccCurves() {
  const auto data = getCapability(*tpm_, TPM2_CAP_ECC_CURVES, 0, TPM2_MAX_ECC_CURVES);
  const auto& list = data->data.eccCurves;
  const std::uint32_t count = std::min<std::uint32_t>(list.count, TPM2_MAX_ECC_CURVES);
  return std::vector<std::uint16_t>(list.eccCurves, list.eccCurves + count);
}

PersistentStorageKey TpmInspection::persistentStorageKey() {
  return ostrel::persistentStorageKey(tpm_->sys());
}

TpmInspection::Endorsement TpmInspection::endorsement() {
  const auto ek = EndorsementKey::find(*tpm_);
  return Endorsement{.rsa = ek->profile().templ.publicArea.type == TPM2_ALG_RSA,
                     .publicArea = ek->publicArea(),
                     .certificate = ek->certificate()};
}

}  // namespace ostrel
