#include "device-key/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(encodeBase64(bytesOf(plain)), text);
    EXPECT_EQ(decodeBase64(text), bytesOf(plain)) << text;
  }
}

TEST(Base64, WritesOneLineAtAnyLength) {
  const Bytes big(3000, 0xa5);
  const std::string text = encodeBase64(big);
  EXPECT_EQ(text.size(), 4000u);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(decodeBase64(text), big);
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  Bytes bytes;
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes) << i;
    bytes.push_back(static_cast<std::uint8_t>(255 - i));
  }
}

TEST(Base64, RefusesAnythingButStrictText) {
  const std::string cases[] = {
      "Zg",
      "Zm8",
      "Zg=",
      "Z",
      "Zm9vY",  // unpadded or truncated
      "Zg==Zg==",
      "Zm=8",
      "=Zm8",
      "Zg===",
      "====",
      "Z===",  // padding not final
      "Zm9v\n",
      "Zm9v YmFy",
      " Zm9v",
      "Zm9v\r\nYmFy",
      "Zm9v\t",  // white space
      "-_-_",
      "Zm9v_w==",
      "Zm9v-w==",  // URL-safe alphabet
      "Zm9v*A==",
      std::string("Zm9v\0\0\0\0", 8),
      "Zm9v\xc3\xa9==",
      "Zh==",
      "Zm9=",  // unused bits before the padding not zero
  };
  for (const auto& text : cases) EXPECT_EQ(decodeBase64(text), std::nullopt) << text;
}

}  // namespace
}  // namespace ostrel
