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
#include "device-key/p256/p256.h"
#include "device-key/tpm/certificate.h"
#include "device-key/tpm/endorsement_key.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel::check::real {

inline const std::string kMakers = OSTREL_TPM_MAKERS_SOURCE;
inline const std::string kRealCertificates = OSTREL_CHECK_TESTDATA;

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
