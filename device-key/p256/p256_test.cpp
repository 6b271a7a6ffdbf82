#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

namespace ostrel {
namespace {

TEST(P256, PointsAndSignatureNumbersAreLeftPaddedAndNeverLonger) {
  const Bytes point = x963Point(Bytes{0x01}, Bytes(32, 0xff));
  EXPECT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_EQ(Bytes(point.begin() + 1, point.begin() + 33), [] {
    Bytes x(32, 0);
    x[31] = 0x01;
    return x;
  }());
  EXPECT_THROW(x963Point(Bytes(33, 1), Bytes{}), KeyStoreError);

  // Short, and with leading zeros: DER INTEGERs stay minimal.
  EXPECT_EQ(derSignature(Bytes{0x01}, Bytes{0x00, 0x00, 0x02}),
            (Bytes{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}));
  // A high bit takes a zero byte in front.
  EXPECT_EQ(derSignature(Bytes{0x80}, Bytes{0x7f}),
            (Bytes{0x30, 0x07, 0x02, 0x02, 0x00, 0x80, 0x02, 0x01, 0x7f}));
  EXPECT_THROW(derSignature(Bytes(33, 1), Bytes{1}), KeyStoreError);
  EXPECT_THROW(derSignature(Bytes{1}, Bytes(33, 1)), KeyStoreError);
}

TEST(P256, CompactRepresentableIsTheSmallerOfThePointsYs) {
  // A point and its negation (x, p - y): exactly one of them is compact.
  const EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes point(kX963Size);
  std::size_t length = 0;
  ASSERT_TRUE(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              point.data(), point.size(), &length));
  const std::uint8_t prime[32] = {0xff, 0xff, 0xff, 0xff, 0,    0,    0,    1,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes negated = point;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    const int d = prime[i] - point[33 + i] - borrow;
    negated[33 + i] = static_cast<std::uint8_t>(d & 0xff);
    borrow = d < 0;
  }
  EXPECT_NO_THROW(publicKeyFromX963(negated));
  EXPECT_NE(isCompactRepresentable(point), isCompactRepresentable(negated));
  EXPECT_FALSE(isCompactRepresentable(Bytes(65, 0)));
  EXPECT_THROW(publicKeyFromX963(Bytes(65, 0)), KeyStoreError);
}

}  // namespace
}  // namespace ostrel
