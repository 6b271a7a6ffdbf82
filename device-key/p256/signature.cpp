#include "device-key/p256/signature.h"

#include <gmp.h>
#include <nettle/bignum.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>
#include <nettle/sha2.h>

#include <algorithm>

#include "device-key/p256/der.h"

namespace ostrel {
namespace {

// Nettle's numbers and points, freed on every path.
class Mpz {
 public:
  Mpz() { mpz_init(value_); }
  ~Mpz() { mpz_clear(value_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_t& get() { return value_; }

 private:
  mpz_t value_;
};

class Point {
 public:
  Point() { ecc_point_init(&point_, nettle_get_secp_256r1()); }
  ~Point() { ecc_point_clear(&point_); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ecc_point* get() { return &point_; }

 private:
  ecc_point point_;
};

class Signature {
 public:
  Signature() { dsa_signature_init(&signature_); }
  ~Signature() { dsa_signature_clear(&signature_); }
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
  dsa_signature* get() { return &signature_; }

 private:
  dsa_signature signature_;
};

// The field prime of P-256.
constexpr std::uint8_t kPrime[kCoordinateSize] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// The content octets of a DER INTEGER holding the unsigned big-endian
// `number`: its leading zeros dropped, one zero put back in front of a high
// bit, at least one octet.
Bytes integerContent(std::span<const std::uint8_t> number) {
  const auto first = std::ranges::find_if(number, [](std::uint8_t b) { return b != 0; });
  Bytes content(first, number.end());
  if (content.empty() || (content[0] & 0x80) != 0) content.insert(content.begin(), 0x00);
  return content;
}

}  // namespace

Bytes sha256(std::span<const std::uint8_t> message) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, message.size(), message.data());
  Bytes digest(SHA256_DIGEST_SIZE);
  sha256_digest(&context, digest.size(), digest.data());
  return digest;
}

bool isCompactRepresentable(std::span<const std::uint8_t> x963) {
  if (x963.size() != kX963Size || x963[0] != 0x04) return false;
  Mpz y, other;
  mpz_import(y.get(), kCoordinateSize, 1, 1, 1, 0, x963.data() + 1 + kCoordinateSize);
  mpz_import(other.get(), kCoordinateSize, 1, 1, 1, 0, kPrime);
  mpz_sub(other.get(), other.get(), y.get());  // p - y
  return mpz_cmp(y.get(), other.get()) <= 0;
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

// Written here: Nettle reads DER but writes none, and this one form, a
// SEQUENCE of two INTEGERs of at most 33 octets each, is a few lines.
Bytes derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  if (r.size() > kCoordinateSize || s.size() > kCoordinateSize)
    throw KeyStoreError("signature number longer than 32 bytes");
  Bytes der = {0x30, 0x00};
  for (const auto number : {r, s}) {
    const Bytes content = integerContent(number);
    der.push_back(0x02);
    der.push_back(static_cast<std::uint8_t>(content.size()));
    der.insert(der.end(), content.begin(), content.end());
  }
  // At most 2 × (2 + 33) octets: the short form of a length.
  der[1] = static_cast<std::uint8_t>(der.size() - 2);
  return der;
}

bool verifySignature(std::span<const std::uint8_t> x963, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> der) {
  if (x963.size() != kX963Size || x963[0] != 0x04) return false;
  Mpz x, y;
  mpz_import(x.get(), kCoordinateSize, 1, 1, 1, 0, x963.data() + 1);
  mpz_import(y.get(), kCoordinateSize, 1, 1, 1, 0, x963.data() + 1 + kCoordinateSize);
  Point point;
  // ecc_point_set refuses a point that is not on the curve.
  if (!ecc_point_set(point.get(), x.get(), y.get())) return false;

  // SEQUENCE { r INTEGER, s INTEGER }, nothing after it: each number read
  // back into its octets and the whole encoded again must give `der`, which
  // refuses every encoding but the one DER allows.
  asn1_der_iterator i;
  Signature signature;
  if (asn1_der_iterator_first(&i, der.size(), der.data()) != ASN1_ITERATOR_CONSTRUCTED ||
      derTag(i) != ASN1_SEQUENCE ||
      asn1_der_decode_constructed_last(&i) != ASN1_ITERATOR_PRIMITIVE ||
      derTag(i) != ASN1_INTEGER ||
      !asn1_der_get_bignum(&i, signature.get()->r, 8 * kCoordinateSize) ||
      asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_INTEGER ||
      !asn1_der_get_bignum(&i, signature.get()->s, 8 * kCoordinateSize) ||
      asn1_der_iterator_next(&i) != ASN1_ITERATOR_END)
    return false;
  for (const auto& n : {signature.get()->r, signature.get()->s})
    if (mpz_sgn(n) <= 0 || mpz_sizeinbase(n, 2) > 8 * kCoordinateSize) return false;
  Bytes r(kCoordinateSize), s(kCoordinateSize);
  std::size_t rSize = 0, sSize = 0;
  mpz_export(r.data(), &rSize, 1, 1, 1, 0, signature.get()->r);
  mpz_export(s.data(), &sSize, 1, 1, 1, 0, signature.get()->s);
  r.resize(rSize);
  s.resize(sSize);
  if (!std::ranges::equal(derSignature(r, s), der)) return false;

  const Bytes digest = sha256(message);
  return ecdsa_verify(point.get(), digest.size(), digest.data(), signature.get()) == 1;
}

}  // namespace ostrel
