// The helper's answers as the check reads them, from text: the protocol's
// shapes, and every other shape as the helper's fault.
#include "check/answers.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "device-key/base64.h"
#include "device-key/p256/p256.h"

namespace ostrel::check {
namespace {

// The bytes that signer() signs and that SignOfEachShape passes to signatureVerifies; both must
// use the same ones, or the one row that should verify fails.
const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};

// A key of our own, as the helper would answer it: its point's Base64 and a
// signature's over kMessage.
struct Signer {
  // Both are Base64 text, ready to paste between the quotes of a JSON answer.
  std::string publicKey, signature;
};

// Makes a fresh P-256 key on each call, so two calls give unrelated signers, which the tests use
// as "ours" and "another key". The private half is dropped on return; only the public point and
// one signature survive.
Signer signer() {
  const EvpPkey key(EVP_EC_gen("P-256"));
  Bytes point(kX963Size);
  std::size_t pointSize = 0;
  // EXPECT and not ASSERT, here and below, because a fatal assertion needs a function that returns
  // void.
  EXPECT_EQ(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                            point.size(), &pointSize),
            1);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Room for the longest DER signature on P-256: two integers of at most 33 bytes, each with a
  // 2-byte header, inside a 2-byte sequence header, make 72.
  Bytes der(80);
  std::size_t derSize = der.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  // derSize goes in as the buffer's capacity and comes out as the length written, so it must hold
  // der.size() before this call.
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &derSize, kMessage.data(), kMessage.size()), 1);
  // The length of a DER signature varies from one to the next; without the cut, the unused zero
  // bytes would be encoded as part of it.
  der.resize(derSize);
  return {encodeBase64(point), encodeBase64(der)};
}

// readCreate accepts exactly two shapes: "secure" false alone, or three members with "secure"
// true. The order of members does not matter, so the same key answer appears twice, reordered.
TEST(Answers, CreateOfEachShape) {
  const std::string point = signer().publicKey;
  using Kind = CreateAnswer::Kind;
  // The answers are std::string because many rows are joined at run time around the fresh point.
  const struct {
    std::string answer;
    Kind kind;
  } cases[] = {
      {R"({"secure":false})", Kind::noHardware},
      {R"({"secure":true,"key":"a2V5","publicKey":")" + point + R"("})", Kind::key},
      {R"({"publicKey":")" + point + R"(","key":"a2V5","secure":true})", Kind::key},
      // Of another type.
      {R"({"secure":"yes","key":"a2V5","publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":1,"key":"a2V5","publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":"false"})", Kind::broken},
      {R"({"secure":null})", Kind::broken},
      {R"({"secure":true,"key":1,"publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":true,"key":["a2V5"],"publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","publicKey":1})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","publicKey":{}})", Kind::broken},
      // A member missing, or one more.
      {R"({"secure":true,"publicKey":")" + point + R"(","other":"x"})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","other":"x"})", Kind::broken},
      {R"({"secure":true,"key":"a2V5"})", Kind::broken},
      {R"({"secure":true})", Kind::broken},
      {R"({"secure":false,"key":"a2V5"})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","publicKey":")" + point + R"(","other":1})", Kind::broken},
      {"{}", Kind::broken},
      // Not Base64, not a point on P-256, an empty key.
      {R"({"secure":true,"key":"a2V5!","publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":true,"key":"","publicKey":")" + point + R"("})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","publicKey":"AAAA"})", Kind::broken},
      {R"({"secure":true,"key":"a2V5","publicKey":")" + std::string(86, 'A') + R"(=="})",
       Kind::broken},
      // Not an object, or not one JSON value.
      {"[true]", Kind::broken},
      {R"("secure")", Kind::broken},
      {"null", Kind::broken},
      {"true", Kind::broken},
      {"", Kind::broken},
      {R"({"secure":false})"
       "x",
       Kind::broken},
      {R"({"secure":false}{"secure":false})", Kind::broken},
      {R"({"secure":false)", Kind::broken},
      {"{\"secure\":false,\"\xff\":1}", Kind::broken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const CreateAnswer read = readCreate(c.answer);
    EXPECT_EQ(read.kind, c.kind);
    // Only an accepted key carries fields to compare. The two texts must come back exactly as
    // answered, while the point is the decoded form of publicKey.
    if (c.kind == Kind::key) {
      EXPECT_EQ(read.key, "a2V5");
      EXPECT_EQ(read.publicKey, point);
      EXPECT_EQ(read.point.size(), kX963Size);
    }
  }
}

TEST(Answers, SignOfEachShape) {
  const Signer key = signer();
  const Signer other = signer();
  // Read through readCreate rather than filled in by hand, so that the text compared and the point
  // verified against come from the same answer, as they do in use.
  const CreateAnswer created =
      readCreate(R"({"secure":true,"key":"a2V5","publicKey":")" + key.publicKey + R"("})");
  // Must stop the test: a broken read has an empty publicKey, which would refuse every answer
  // below and let the false rows pass for the wrong reason.
  ASSERT_EQ(created.kind, CreateAnswer::Kind::key);
  // Joins the texts without JSON escaping, which is enough for Base64 and for "!".
  const auto answer = [](const std::string& publicKey, const std::string& signature) {
    return R"({"publicKey":")" + publicKey + R"(","signature":")" + signature + R"("})";
  };
  // The rows fail at different steps. Our publicKey with the other key's signature gets as far as
  // the verification; the other signer's own matching pair is refused earlier, since its publicKey
  // is not the created one.
  const struct {
    std::string answer;
    bool verifies;
  } cases[] = {
      {answer(key.publicKey, key.signature), true},
      {answer(key.publicKey, other.signature), false},  // another key's
      {answer(other.publicKey, other.signature), false},
      {answer(key.publicKey, "MAYCAQECAQE="), false},
      {answer(key.publicKey, "!"), false},
      {R"({"publicKey":1,"signature":")" + key.signature + R"("})", false},
      {R"({"publicKey":")" + key.publicKey + R"(","signature":[]})", false},
      {R"({"publicKey":{},"signature":{}})", false},
      {R"({"publicKey":")" + key.publicKey + R"("})", false},
      {R"({"signature":")" + key.signature + R"("})", false},
      {R"({"publicKey":")" + key.publicKey + R"(","signature":")" + key.signature +
           R"(","other":1})",
       false},
      {"[]", false},
      {"\xff", false},
      {answer(key.publicKey, key.signature) + "]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(signatureVerifies(c.answer, created, kMessage), c.verifies);
  }
}

TEST(Answers, EnrollOfEachShape) {
  const std::string base =
      R"({"secure":true,"attestationKey":"YWs=","attestationPublic":"YXA=","endorsementKey":"ZWs=")";
  const std::string maker = R"(,"manufacturer":"IBM"})";
  using Kind = EnrollAnswer::Kind;
  const struct {
    std::string answer;
    Kind kind;
    bool certificate;
    std::size_t chain;
  } cases[] = {
      {R"({"secure":false})", Kind::noHardware, false, 0},
      {base + maker, Kind::keys, false, 0},
      {base + R"(,"endorsementCertificate":"Y2VydA==")" + maker, Kind::keys, true, 0},
      {base + R"(,"endorsementCertificate":"Y2VydA==","endorsementChain":["b25l","dHdv"])" + maker,
       Kind::keys, true, 2},
      {base + R"(,"endorsementChain":["b25l"])" + maker, Kind::keys, false, 1},
      // Of another type, empty, not Base64, missing, one more.
      {base + R"(,"endorsementCertificate":null)" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementCertificate":"")" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":"b25l")" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":[])" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":["b25l",1])" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":["b25l",""])" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":["b25l=="])" + maker, Kind::broken, false, 0},
      {base + R"(,"endorsementChain":[["b25l"]])" + maker, Kind::broken, false, 0},
      {base + R"(,"other":1)" + maker, Kind::broken, false, 0},
      {base + "}", Kind::broken, false, 0},
      {base + R"(,"manufacturer":""})", Kind::broken, false, 0},
      {base + R"(,"manufacturer":1229081856})", Kind::broken, false, 0},
      {base + R"(,"manufacturer":null})", Kind::broken, false, 0},
      {R"({"secure":true,"attestationKey":"YWs=","attestationPublic":"YXA=")" + maker, Kind::broken,
       false, 0},
      {R"({"secure":true,"attestationKey":"YWs=","endorsementKey":"ZWs=")" + maker, Kind::broken,
       false, 0},
      {R"({"secure":"true","attestationKey":"YWs=","attestationPublic":"YXA=","endorsementKey":"ZWs=")" +
           maker,
       Kind::broken, false, 0},
      {R"({"secure":false,"endorsementKey":"ZWs="})", Kind::broken, false, 0},
      {base, Kind::broken, false, 0},
      {base + maker + "}", Kind::broken, false, 0},
      {"[]", Kind::broken, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const EnrollAnswer read = readEnroll(c.answer);
    EXPECT_EQ(read.kind, c.kind);
    if (c.kind != Kind::keys) continue;
    EXPECT_EQ(read.endorsementKey, (Bytes{'e', 'k'}));
    EXPECT_EQ(read.certificate.has_value(), c.certificate);
    EXPECT_EQ(read.chain.size(), c.chain);
    EXPECT_EQ(read.manufacturer, "IBM");
  }
  const EnrollAnswer ordered = readEnroll(base + R"(,"endorsementChain":["b25l","dHdv"])" + maker);
  ASSERT_EQ(ordered.chain.size(), 2U);
  EXPECT_EQ(ordered.chain[0], (Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(ordered.chain[1], (Bytes{'t', 'w', 'o'}));
}

}  // namespace
}  // namespace ostrel::check
