#include "device-key/actions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device-key/base64.h"
#include "device-key/errors.h"
#include "device-key/fake_key_store.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"

namespace ostrel {
namespace {

using Calls = std::vector<std::string>;
using nlohmann::json;

// The bytes of a Base64 member of a result.
Bytes fromBase64(const std::string& text) { return decodeBase64(text).value(); }

// GoogleTest builds a new fixture for each test, so flags set on the store and keys made in one
// test do not carry over to the next.
class RunTest : public ::testing::Test {
 protected:
  FakeKeyStore store;

  // Runs the request that `request` encodes, as the frame does.
  Result ask(const json& request) { return run(decodeRequest(request.dump()), store); }

  template <class Answer>
  Answer askFor(const json& request) {
    const Result result = ask(request);
    // An EXPECT, since the ASSERT macros return void and cannot stand in a function with a result.
    // On a wrong alternative the test goes on with an empty Answer, where std::get would throw.
    EXPECT_TRUE(std::holds_alternative<Answer>(result)) << "answer " << result.index();
    return std::holds_alternative<Answer>(result) ? std::get<Answer>(result) : Answer{};
  }

  // An attestation key made through "enroll", as the host would hold it.
  std::string enrolledKey() {
    const auto enrolled = askFor<EnrollResult>({{"action", "enroll"}});
    // Forgets the "enroll" call, so that the test compares the calls of its own requests alone.
    store.calls.clear();
    return enrolled.attestationKey;
  }

  // A key made through "create", as the host would hold it.
  std::string createdKey() {
    const auto created = askFor<CreateResult>({{"action", "create"}});
    store.calls.clear();
    return created.key;
  }

  // Each of `refused` refused before the store is asked anything.
  void expectRefusals(const std::vector<json>& refused) {
    for (const auto& request : refused) {
      SCOPED_TRACE(request.dump());
      EXPECT_THROW(ask(request), RequestRefused);
      // The calls are not cleared between requests, so this holds only if the test starts with
      // none recorded, as createdKey() and enrolledKey() leave it.
      EXPECT_EQ(store.calls, Calls{});
    }
  }
};

TEST_F(RunTest, CreateAnswersTheNewKeyAndItsCompactPublicKey) {
  // The extra members are not valid Base64, yet the request goes through: "create" has no use for
  // them and does not refuse them.
  const auto result =
      askFor<CreateResult>({{"action", "create"}, {"key", "not base64!"}, {"message", "%%"}});
  EXPECT_EQ(store.calls, Calls{"create"});

  const Bytes publicKey = fromBase64(result.publicKey);
  // 88 characters are 22 groups of four, which with one "=" stand for 22 * 3 - 1 = 65 bytes: an
  // uncompressed P-256 point, 0x04 and two coordinates of 32 bytes.
  EXPECT_EQ(result.publicKey.size(), 88u);
  EXPECT_TRUE(result.publicKey.ends_with("=") && !result.publicKey.ends_with("=="));
  EXPECT_TRUE(isCompactRepresentable(publicKey));
  EXPECT_NO_THROW(publicKeyFromX963(publicKey));
  EXPECT_FALSE(fromBase64(result.key).empty());
}

TEST_F(RunTest, CreateWithoutSecureHardwareAnswersOnlyThat) {
  store.available = false;
  EXPECT_EQ(ask({{"action", "create"}}), Result(NoSecureHardware{}));
  // The store was asked: that there is no hardware is its answer to create(), not something found
  // out beforehand.
  EXPECT_EQ(store.calls, Calls{"create"});
}

TEST_F(RunTest, CreateFailureOfTheStorePassesThrough) {
  store.failCreate = true;
  EXPECT_THROW(ask({{"action", "create"}}), KeyStoreError);
}

// Hardware that is there but fails is not an answer that there is none.
TEST_F(RunTest, CreateWithFailingSecureHardwareFails) {
  store.failAvailable = true;
  EXPECT_THROW(ask({{"action", "create"}}), KeyStoreError);
  EXPECT_EQ(store.calls, Calls{"create"});
}

TEST_F(RunTest, SignAnswersThePublicKeyAndAVerifyingSignature) {
  const std::string key = createdKey();
  // The empty message is signed like any other: "" is valid Base64 for no bytes, unlike a member
  // that is missing or null.
  for (const std::string message : {"aGVsbG8=", ""}) {
    SCOPED_TRACE(message);
    store.calls.clear();
    const auto result =
        askFor<SignResult>({{"action", "sign"}, {"key", key}, {"message", message}});
    EXPECT_EQ(store.calls, Calls{"sign"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(key));
    const Bytes bytes = fromBase64(message);
    EXPECT_EQ(store.lastMessage, bytes);

    EXPECT_EQ(result.publicKey.size(), 88u);
    const Bytes signature = fromBase64(result.signature);
    // The most that DER takes for two 32-byte integers: 2 bytes of sequence header and twice 2 +
    // 33, where the 33rd is a leading zero that keeps the number positive, 72 in all.
    EXPECT_LE(signature.size(), 72u);
    EXPECT_TRUE(verifySignature(fromBase64(result.publicKey), bytes, signature));
    // Adding a byte, rather than changing one, gives a different message for the empty one too.
    Bytes forged = bytes;
    forged.push_back(0);
    EXPECT_FALSE(verifySignature(fromBase64(result.publicKey), forged, signature));
  }
}

TEST_F(RunTest, RefusalsMakeNoKeyOperation) {
  const std::string key = createdKey();
  // The parameters are json rather than strings so that nullptr can be passed and becomes a JSON
  // null.
  const auto sign = [&](const json& key, const json& message) {
    return json{{"action", "sign"}, {"key", key}, {"message", message}};
  };
  // Three kinds of refusal: an action that differs from its name by case, a space or a trailing
  // NUL (the length 7 keeps the NUL in the string); a member that is null or missing; and Base64
  // that lacks its padding, holds a space or line break, or uses the URL-safe alphabet.
  expectRefusals({
      {{"action", "Create"}},
      {{"action", " create"}},
      {{"action", "sign "}, {"key", key}, {"message", "aGk="}},
      {{"action", "SIGN"}, {"key", key}, {"message", "aGk="}},
      {{"action", ""}},
      {{"action", std::string("create\0", 7)}},
      sign(nullptr, "aGk="),
      sign(key, nullptr),
      sign(nullptr, nullptr),
      {{"action", "sign"}, {"key", key}},
      {{"action", "sign"}},
      sign(key, "aGk"),
      sign(key, "aG k="),
      sign(key, "aGk=\n"),
      sign(key, "-_8="),
      sign(key.substr(0, 40) + "\n" + key.substr(40), "aGk="),
      sign("*" + key.substr(1), "aGk="),
  });
}

TEST_F(RunTest, KeyDataTheStoreRefusesFailsTheSigning) {
  const std::string key = createdKey();
  // All three are valid Base64, so it is the store that turns them down. The four characters put
  // before the key decode to three zero bytes and leave its own groups aligned, so the real key
  // file follows them unchanged.
  for (const std::string& bad : {std::string(""), std::string("AAAA"), "AAAA" + key}) {
    store.calls.clear();
    EXPECT_THROW(ask({{"action", "sign"}, {"key", bad}, {"message", "aGk="}}), KeyStoreError);
    EXPECT_EQ(store.calls, Calls{"sign"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(bad));
  }
}

TEST_F(RunTest, SigningFailureOfTheStorePassesThrough) {
  const std::string key = createdKey();
  store.failSign = true;
  EXPECT_THROW(ask({{"action", "sign"}, {"key", key}, {"message", "aGk="}}), KeyStoreError);
}

// The maker's vendor ID as manufacturerText names it: as text, its padding
// trimmed, or in hex. The rule's cases are testing/vendor-ids.json's, which
// check/endorsement_test.cpp holds it to beside the certificates' reading.
TEST_F(RunTest, EnrollNamesTheTpmsMaker) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x53544d20, "STM"},          // a space
      {0x00001014, "id:00001014"},  // bytes that are not text
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(text);
    store.manufacturer = id;
    EXPECT_EQ(askFor<EnrollResult>({{"action", "enroll"}}).manufacturer, text);
  }
}

TEST_F(RunTest, EnrollAnswersTheAttestationKeyAndTheEndorsementKey) {
  // The two rounds set the certificate and the chain against each other: first a chain of two
  // without a certificate, then a certificate with an empty chain. An answer that took one for the
  // other, or needed both, would fail.
  for (const bool withCertificate : {false, true}) {
    SCOPED_TRACE(withCertificate);
    store.calls.clear();
    store.endorsementCertificate =
        withCertificate ? std::optional(Bytes{0x30, 0x03, 0x02, 0x01, 0x07}) : std::nullopt;
    // The chain, where the hardware keeps one, with or without the
    // certificate.
    store.endorsementChain =
        withCertificate ? std::vector<Bytes>{} : std::vector<Bytes>{{1}, {2, 3}};
    const auto result =
        askFor<EnrollResult>({{"action", "enroll"}, {"key", "x"}, {"message", "y"}});
    EXPECT_EQ(store.calls, Calls{"enroll"});
    EXPECT_FALSE(fromBase64(result.attestationKey).empty());
    EXPECT_EQ(fromBase64(result.attestationPublic).size(), kX963Size);
    EXPECT_EQ(fromBase64(result.endorsementKey), store.endorsementKey);
    EXPECT_EQ(result.endorsementCertificate.has_value(), withCertificate);
    if (withCertificate) {
      EXPECT_EQ(fromBase64(*result.endorsementCertificate), *store.endorsementCertificate);
    }
    std::vector<Bytes> chain;
    for (const std::string& certificate : result.endorsementChain)
      chain.push_back(fromBase64(certificate));
    // Comparing whole vectors checks the order of the chain as well as its certificates.
    EXPECT_EQ(chain, store.endorsementChain);
  }
  store.available = false;
  EXPECT_EQ(ask({{"action", "enroll"}}), Result(NoSecureHardware{}));
  // Put back first, so that the next request meets the failure flag alone and not missing
  // hardware.
  store.available = true;
  store.failAvailable = true;
  EXPECT_THROW(ask({{"action", "enroll"}}), KeyStoreError);
}

TEST_F(RunTest, ActivateHandsTheCredentialOverAndAnswersItsSecret) {
  const std::string ak = enrolledKey();
  // The blob and the secret decode to different bytes, four and two of them, so members handed
  // over in the wrong order would show in the checks below.
  const Result result = ask({{"action", "activate"},
                             {"attestationKey", ak},
                             {"credentialBlob", "AAIBAg=="},
                             {"encryptedSecret", "AAA="}});
  EXPECT_EQ(store.calls, Calls{"activate"});
  EXPECT_EQ(store.lastAttestationKey, fromBase64(ak));
  EXPECT_EQ(store.lastCredentialBlob, (Bytes{0, 2, 1, 2}));
  EXPECT_EQ(store.lastEncryptedSecret, (Bytes{0, 0}));
  EXPECT_EQ(result, Result(ActivateResult{.credential = encodeBase64(store.credential)}));
  store.failAttestation = true;
  // Empty members decode to no bytes and are not refused here, so the request gets as far as the
  // store, whose failure comes through.
  EXPECT_THROW(ask({{"action", "activate"},
                    {"attestationKey", ak},
                    {"credentialBlob", ""},
                    {"encryptedSecret", ""}}),
               KeyStoreError);
}

TEST_F(RunTest, CertifyAnswersTheAttestationOfTheKeyOverTheChallenge) {
  const std::string key = createdKey();
  const std::string ak = enrolledKey();
  // Both ends of the range are accepted; the refusals just outside it are in
  // AttestationRefusalsMakeNoKeyOperation.
  for (const std::size_t size : {kMinChallenge, kMaxChallenge}) {
    SCOPED_TRACE(size);
    store.calls.clear();
    const Bytes challenge(size, 0x5a);
    const auto result = askFor<CertifyResult>({{"action", "certify"},
                                               {"key", key},
                                               {"attestationKey", ak},
                                               {"challenge", encodeBase64(challenge)}});
    EXPECT_EQ(store.calls, Calls{"certify"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(key));
    EXPECT_EQ(store.lastAttestationKey, fromBase64(ak));
    EXPECT_EQ(store.lastMessage, challenge);
    EXPECT_EQ(result.publicKey.size(), 88u);
    EXPECT_EQ(fromBase64(result.keyPublic), fromBase64(result.publicKey));
    EXPECT_FALSE(fromBase64(result.attestation).empty());
    EXPECT_FALSE(fromBase64(result.signature).empty());
  }
  // The device key and the attestation key are not interchangeable in
  // what the store is given.
  EXPECT_THROW(
      ask({{"action", "certify"}, {"key", "AAAA"}, {"attestationKey", ak}, {"challenge", "YQ=="}}),
      KeyStoreError);
}

TEST_F(RunTest, AttestationRefusalsMakeNoKeyOperation) {
  const std::string key = createdKey();
  const std::string ak = enrolledKey();
  const std::string challenge = encodeBase64(Bytes(16, 1));
  // The parameter ak hides the key of the same name outside, so a case can put null in its place.
  const auto activate = [](const json& ak, const json& blob, const json& secret) {
    return json{{"action", "activate"},
                {"attestationKey", ak},
                {"credentialBlob", blob},
                {"encryptedSecret", secret}};
  };
  const auto certify = [](const json& key, const json& ak, const json& challenge) {
    return json{
        {"action", "certify"}, {"key", key}, {"attestationKey", ak}, {"challenge", challenge}};
  };
  // The challenge is refused when empty, when one byte over the maximum, and when "YQ" lacks its
  // padding. A valid value under another action's member name counts as missing.
  expectRefusals({
      {{"action", "Enroll"}},
      activate(nullptr, "AAA=", "AAA="),
      activate(ak, "AAA=", nullptr),
      activate(ak, nullptr, "AAA="),
      activate(ak, "AAA", "AAA="),
      // "key" is not the attestation key's member.
      {{"action", "activate"},
       {"key", ak},
       {"credentialBlob", "AAA="},
       {"encryptedSecret", "AAA="}},
      certify(nullptr, ak, challenge),
      certify(key, nullptr, challenge),
      certify(key, ak, nullptr),
      // "message" is not the challenge's member.
      {{"action", "certify"}, {"key", key}, {"attestationKey", ak}, {"message", challenge}},
      certify(key, ak, ""),
      certify(key, ak, encodeBase64(Bytes(kMaxChallenge + 1, 1))),
      certify(key, ak, "YQ"),
      certify(key, "*" + ak, challenge),
  });
}

}  // namespace
}  // namespace ostrel
