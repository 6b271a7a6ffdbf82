#include "device-key/modules/attestation/certificate.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "device-key/p256/p256.h"

namespace ostrel {

void silenceOpenSsl() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS,
                      nullptr);
}
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The certificate at the start of `der`, and in `*length` how many bytes
// it takes. Throws KeyStoreError when it does not parse.
std::unique_ptr<X509, X509Free> parseCertificate(std::span<const std::uint8_t> der,
                                                 std::size_t* length = nullptr) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw KeyStoreError("not a certificate");
  if (length) *length = static_cast<std::size_t>(p - der.data());
  return cert;
}

Bn bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw KeyStoreError("certificate key");
  return Bn(value);
}

template <std::size_t N>
std::uint16_t padded(const Bn& value, std::uint8_t (&out)[N], std::size_t size) {
  if (size > N || BN_bn2binpad(value.get(), out, static_cast<int>(size)) < 0)
    throw KeyStoreError("certificate key of another size");
  return static_cast<std::uint16_t>(size);
}

}  // namespace

std::size_t certificateLength(std::span<const std::uint8_t> bytes) {
  std::size_t length = 0;
  parseCertificate(bytes, &length);
  return length;
}

std::vector<Bytes> certificatesIn(std::span<const std::uint8_t> bytes) {
  std::vector<Bytes> certificates;
  while (!std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0xff || b == 0x00; })) {
    const std::size_t length = certificateLength(bytes);
    certificates.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    bytes = bytes.subspan(length);
  }
  return certificates;
}

TPMU_PUBLIC_ID certificateKey(std::span<const std::uint8_t> der, const TPMT_PUBLIC& templ) {
  const auto cert = parseCertificate(der);
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) throw KeyStoreError("not a certificate");
  TPMU_PUBLIC_ID unique{};
  if (templ.type == TPM2_ALG_RSA) {
    const unsigned bits = templ.parameters.rsaDetail.keyBits;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        EVP_PKEY_get_bits(key) != static_cast<int>(bits) ||
        !BN_is_word(bnParam(key, OSSL_PKEY_PARAM_RSA_E).get(), 65537))
      throw KeyStoreError("the certificate's key is not the RSA key of the template");
    unique.rsa.size = padded(bnParam(key, OSSL_PKEY_PARAM_RSA_N), unique.rsa.buffer, bits / 8);
    return unique;
  }
  char group[32] = {};
  if (templ.type != TPM2_ALG_ECC || templ.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    throw KeyStoreError("the certificate's key is not the P-256 key of the template");
  unique.ecc.x.size =
      padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X), unique.ecc.x.buffer, kCoordinateSize);
  unique.ecc.y.size =
      padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y), unique.ecc.y.buffer, kCoordinateSize);
  return unique;
}

}  // namespace ostrel
