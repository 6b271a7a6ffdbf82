#include "device-key/p256/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <algorithm>

namespace ostrel {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The field prime of P-256.
constexpr std::uint8_t kPrime[kCoordinateSize] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

Bn bignum(std::span<const std::uint8_t> bigEndian) {
  Bn n(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
  if (!n) throw KeyStoreError("out of memory");
  return n;
}

}  // namespace

Bytes sha256(std::span<const std::uint8_t> message) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  if (!EVP_Digest(message.data(), message.size(), digest.data(), nullptr, EVP_sha256(), nullptr))
    throw KeyStoreError("SHA-256 failed");
  return digest;
}

bool isCompactRepresentable(std::span<const std::uint8_t> x963) {
  if (x963.size() != kX963Size || x963[0] != 0x04) return false;
  const Bn p = bignum(kPrime);
  const Bn y = bignum(x963.subspan(1 + kCoordinateSize));
  const Bn other(BN_new());
  if (!other || !BN_sub(other.get(), p.get(), y.get())) throw KeyStoreError("out of memory");
  return BN_cmp(y.get(), other.get()) <= 0;
}

Bytes x963Point(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  if (x.size() > kCoordinateSize || y.size() > kCoordinateSize)
    throw KeyStoreError("coordinate longer than 32 bytes");
  Bytes point(kX963Size, 0);
  point[0] = 0x04;
  // Right-aligned in their 32 bytes.
  std::copy_backward(x.begin(), x.end(), point.begin() + 1 + kCoordinateSize);
  std::copy_backward(y.begin(), y.end(), point.end());
  return point;
}

Bytes derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  if (r.size() > kCoordinateSize || s.size() > kCoordinateSize)
    throw KeyStoreError("signature number longer than 32 bytes");
  std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  Bn rn = bignum(r), sn = bignum(s);
  if (!sig || !ECDSA_SIG_set0(sig.get(), rn.get(), sn.get())) throw KeyStoreError("out of memory");
  // Owned by sig now.
  static_cast<void>(rn.release());
  static_cast<void>(sn.release());
  return toDer(i2d_ECDSA_SIG, sig.get());
}

EvpPkey publicKeyFromX963(std::span<const std::uint8_t> x963) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> build(OSSL_PARAM_BLD_new());
  if (!build ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                        x963.size()))
    throw KeyStoreError("out of memory");
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    throw KeyStoreError("not a P-256 public key");
  EvpPkey owned(key);
  // fromdata accepts any octets; a point check makes sure it is on the curve.
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) throw KeyStoreError("not a P-256 point");
  return owned;
}

bool verifySignature(std::span<const std::uint8_t> x963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> der) {
  EvpPkey key;
  try {
    key = publicKeyFromX963(x963);
  } catch (const KeyStoreError&) {
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

}  // namespace ostrel
