#include "device-key/p256/p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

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

bool isCompactRepresentable(std::span<const std::uint8_t> x963) {
  if (x963.size() != kX963Size || x963[0] != 0x04) return false;
  const Bn p = bignum(kPrime);
  const Bn y = bignum(x963.subspan(1 + kCoordinateSize));
  const Bn other(BN_new());
  if (!other || !BN_sub(other.get(), p.get(), y.get())) throw KeyStoreError("out of memory");
  return BN_cmp(y.get(), other.get()) <= 0;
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

}  // namespace ostrel
