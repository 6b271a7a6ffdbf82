#include "device-key/p256/signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <functional>
#include <string>
#include <vector>

#include "device-key/p256/p256.h"

namespace ostrel {
namespace {

const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};

// A key of OpenSSL's: its point and a signature of `message` by it.
struct Signer {
  EvpPkey key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};

  Bytes point() const {
    Bytes point(kX963Size);
    std::size_t length = 0;
    EXPECT_TRUE(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                point.data(), point.size(), &length));
    return point;
  }

  Bytes sign(const Bytes& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 80;
    Bytes der(size);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &size, message.data(), message.size()), 1);
    der.resize(size);
    return der;
  }
};

TEST(P256Signature, Sha256IsTheStandardDigest) {
  const Bytes abc = {'a', 'b', 'c'};
  EXPECT_EQ(sha256(abc), (Bytes{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad}));
}

TEST(P256Signature, DerSignatureIsWhatOpenSslWrites) {
  // Numbers of every length up to 32 bytes, with and without leading zeros
  // and high bits.
  std::vector<Bytes> numbers = {Bytes{0x00},    Bytes{0x01},     Bytes{0x7f},
                                Bytes{0x80},    Bytes(32, 0xff), Bytes{0x00, 0x00, 0x80},
                                Bytes(32, 0x00)};
  for (int i = 0; i < 32; ++i) {
    Bytes random(1 + i);
    ASSERT_EQ(RAND_bytes(random.data(), static_cast<int>(random.size())), 1);
    numbers.push_back(random);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    const Bytes& r = numbers[i];
    const Bytes& s = numbers[i + 1];
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ASSERT_TRUE(ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                               BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr)));
    EXPECT_EQ(derSignature(r, s), toDer(i2d_ECDSA_SIG, sig)) << "case " << i;
    ECDSA_SIG_free(sig);
  }
}

TEST(P256Signature, VerifiesOpenSslsSignaturesAndNothingElse) {
  const Signer signer, other;
  const Bytes point = signer.point();
  const Bytes der = signer.sign(kMessage);
  ASSERT_TRUE(verifySignature(point, kMessage, der));

  // What the signature is and what it is not.
  EXPECT_FALSE(verifySignature(point, Bytes{'h', 'e', 'l', 'l'}, der));
  EXPECT_FALSE(verifySignature(other.point(), kMessage, der));
  EXPECT_FALSE(verifySignature(point, kMessage, other.sign(kMessage)));

  // Points that are not P-256's.
  Bytes offCurve = point;
  offCurve[64] ^= 1;
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  const Bytes xTooLarge =
      x963Point(Bytes(kCoordinateSize, 0xff), Bytes(point.begin() + 33, point.end()));
  for (const Bytes& bad : {offCurve, compressed, xTooLarge, Bytes(kX963Size, 0), Bytes{}})
    EXPECT_FALSE(verifySignature(bad, kMessage, der));
}

TEST(P256Signature, OnlyTheDerFormOfTheSignatureIsTaken) {
  const Signer signer;
  const Bytes point = signer.point();
  // A signature whose r has no high bit (so that its INTEGER has no leading
  // zero) and whose numbers have short-form lengths, as almost every one has.
  Bytes der;
  do der = signer.sign(kMessage);
  while (der[3] != 0x20 || (der[4] & 0x80) != 0);
  ASSERT_TRUE(verifySignature(point, kMessage, der));

  using Change = std::function<Bytes(Bytes)>;
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"a byte after it",
       [](Bytes d) {
         d.push_back(0);
         return d;
       }},
      {"cut short",
       [](Bytes d) {
         d.pop_back();
         return d;
       }},
      {"long-form length of the SEQUENCE",
       [](Bytes d) {
         d.insert(d.begin() + 1, 0x81);
         return d;
       }},
      {"r with a needless leading zero",
       [](Bytes d) {
         d[1] += 1;
         d[3] += 1;
         d.insert(d.begin() + 4, 0x00);
         return d;
       }},
      {"r negative",
       [](Bytes d) {
         d[4] |= 0x80;
         return d;
       }},
      {"a SET, not a SEQUENCE",
       [](Bytes d) {
         d[0] = 0x31;
         return d;
       }},
      {"r tagged [0], context-specific",
       [](Bytes d) {
         d[2] = 0x80;
         return d;
       }},
      {"r as an OCTET STRING",
       [](Bytes d) {
         d[2] = 0x04;
         return d;
       }},
      {"indefinite length",
       [](Bytes d) {
         d[1] = 0x80;
         d.push_back(0);
         d.push_back(0);
         return d;
       }},
      {"r of 33 bytes without a high bit",
       [](Bytes d) {
         d[1] += 1;
         d[3] += 1;
         d.insert(d.begin() + 4, 0x01);
         return d;
       }},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(verifySignature(point, kMessage, c.change(der))) << c.name;
  // r = 0 and s = 0 are never signatures.
  EXPECT_FALSE(verifySignature(point, kMessage, derSignature(Bytes{0}, Bytes(32, 1))));
  EXPECT_FALSE(verifySignature(point, kMessage, derSignature(Bytes(32, 1), Bytes{0})));
}

}  // namespace
}  // namespace ostrel
