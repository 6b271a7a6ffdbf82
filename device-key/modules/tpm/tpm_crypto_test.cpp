// The names' digests (tpm_crypto.h), built once on each implementation:
// FIPS 180's known answers, of one block and of two.
#include "device-key/modules/tpm/tpm_crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel {
namespace {

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(TpmCrypto, DigestsByTheNameAlgorithm) {
  // 56 and 112 bytes: a second block for SHA-256's and for SHA-512's padding.
  constexpr std::string_view two256 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  constexpr std::string_view two512 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
      "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  const struct {
    TPMI_ALG_HASH alg;
    std::string_view data;
    std::string_view digest;  // in hex; empty for an algorithm that is not a name's
  } cases[] = {
      {TPM2_ALG_SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {TPM2_ALG_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {TPM2_ALG_SHA256, two256, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {TPM2_ALG_SHA384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {TPM2_ALG_SHA384, two512,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
       "fcc7c71a557e2db966c3e9fa91746039"},
      {TPM2_ALG_SHA512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {TPM2_ALG_SHA512, two512,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {TPM2_ALG_SHA1, "abc", ""},
      {TPM2_ALG_SM3_256, "abc", ""},
      {TPM2_ALG_NULL, "abc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "algorithm " << c.alg << ", " << c.data.size() << " bytes");
    const Bytes data(c.data.begin(), c.data.end());
    EXPECT_EQ(tpmDigest(c.alg, data), fromHex(c.digest));
  }
}

}  // namespace
}  // namespace ostrel
