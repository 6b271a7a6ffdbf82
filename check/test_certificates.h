// For the check's tests: two real EK certificates of STMicroelectronics
// TPMs (the Node.js package's test data: an RSA 2048 one as the TPM's NV
// holds it, with its padding, and an ECC P-256 one), the EK public areas
// that the default templates give for their keys, and the makers' set of
// the source tree.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "device-key/contract/key_store.h"
#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/endorsement_key.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/p256/p256.h"

namespace ostrel::check::real {

inline const std::string kMakers = OSTREL_TPM_MAKERS_SOURCE;
inline const std::string kRealCertificates = OSTREL_CHECK_TESTDATA;

inline Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A real Intel RSA EK's public area and an ECC one (TPMT_PUBLIC), from
// tpm2-tools' test of tpm2_getekcertificate, as node/test/completion.test.mjs
// has them: Intel's service knows the RSA one's address.
inline const Bytes kIntelRsaEndorsementKey = fromHex(
    "0001000b000300b20020837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa00060080"
    "0043001008000000000001"
    "00c320e2f244a8601aacf3e01d26c665249935562de1da197e9e7f076c469613cfb653e98ec2c386fc1d133f2c8c"
    "6cc338b732f0b208bd838a877a3e5bbc3e1d4084e835c7c8906a1c05b4d2d30fdbebc1dbad950fa6b165bd4b6a86"
    "4603146164c0c4f59d489011ef1f928deea6e90061f3d375e5646273151ef622252098be1a4ab01dc0a12227c609"
    "fdaceb115af408d4693a6f49919774695b0c12bc18a1ff7120a7337b2fb5f1951d8bb7f094d5b554c11c9523b307"
    "29fe64787d0a13b9e630488dab4dfd86634a5270ec72fcc5a44dc679a8f32938dd8197e29dae839f5b4ca0f5de27"
    "c9522c23c54e1c2ce57859525118bd4470b18180eef78ae4267bcd");
inline const Bytes kIntelEccEndorsementKey = fromHex(
    "0023000b000300b20020837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa00060080"
    "004300100003001000206d8e7630ee5d11e566e80299bfb9e43cec8c44f70bc8ad81b50f690a3deb7498002021a5"
    "36c8fef7482313d7f4517f11c9f2b4cd424cbc8fe9094b89566851fe0853");

inline Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The RSA certificate as NV holds it: its DER, then 0xFF padding.
inline Bytes paddedRsaCertificate() {
  return fileBytes(kRealCertificates + "/stm-rsa-2048-as-nv-holds-it.der");
}
// Each certificate alone, as enroll answers it.
inline Bytes rsaCertificate() {
  Bytes der = paddedRsaCertificate();
  der.resize(certificateLength(der));
  return der;
}
inline Bytes eccCertificate() { return fileBytes(kRealCertificates + "/stm-ecc-p256.der"); }

// The EK public area (TPMT_PUBLIC) that the default template of `type`
// gives for the key of `der`.
inline Bytes endorsementKey(TPMI_ALG_PUBLIC type, const Bytes& der) {
  for (const EkProfile& profile : ekProfiles())
    if (profile.templ.publicArea.type == type) {
      TPMT_PUBLIC area = profile.templ.publicArea;
      area.unique = certificateKey(der, area);
      return marshalledPublic(area);
    }
  return {};
}

// The DER of the certificate of a file of the makers' set.
inline Bytes makersCertificate(const std::string& file) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_file((kMakers + "/" + file).c_str(), "r"), BIO_free);
  X509* certificate = in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!certificate) return {};
  Bytes der = toDer(i2d_X509, static_cast<const X509*>(certificate));
  X509_free(certificate);
  return der;
}

}  // namespace ostrel::check::real
