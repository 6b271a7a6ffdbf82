#include "device-key/actions.h"

#include <gtest/gtest.h>

#include "device-key/base64.h"

#include "device-key/errors.h"
#include "device-key/fake_key_store.h"
#include "device-key/p256/p256.h"
#include "testing/device_key_answer.h"

namespace ostrel {
namespace {

using Calls = std::vector<std::string>;

// The bytes of a Base64 field of a Result.
Bytes fromBase64(const std::optional<std::string>& text) {
  return harness::fromBase64(text ? nlohmann::json(*text) : nlohmann::json());
}

class RunTest : public ::testing::Test {
 protected:
  FakeKeyStore store;

  // An attestation key made through "enroll", as the host would hold it.
  std::string enrolledKey() {
    const Result enrolled = run(Request("enroll", std::nullopt, std::nullopt), store);
    store.calls.clear();
    return enrolled.attestationKey.value();
  }

  // A key made through "create", as the host would hold it.
  std::string createdKey() {
    const Result created = run(Request("create", std::nullopt, std::nullopt), store);
    store.calls.clear();
    return created.key.value();
  }
};

TEST_F(RunTest, CreateAnswersTheNewKeyAndItsCompactPublicKey) {
  const Result result = run(Request("create", "not base64!", "%%"), store);
  EXPECT_EQ(store.calls, Calls{"create"});

  EXPECT_EQ(result.secure, true);
  EXPECT_FALSE(result.signature.has_value());
  const Bytes publicKey = fromBase64(result.publicKey);
  EXPECT_EQ(result.publicKey->size(), 88u);
  EXPECT_TRUE(result.publicKey->ends_with("=") && !result.publicKey->ends_with("=="));
  EXPECT_TRUE(isCompactRepresentable(publicKey));
  EXPECT_NO_THROW(publicKeyFromX963(publicKey));
  EXPECT_FALSE(fromBase64(result.key).empty());
}

TEST_F(RunTest, CreateWithoutSecureHardwareAnswersOnlyThat) {
  store.available = false;
  EXPECT_EQ(run(Request("create", std::nullopt, std::nullopt), store), Result{.secure = false});
  EXPECT_EQ(store.calls, Calls{"create"});
}

TEST_F(RunTest, CreateFailureOfTheStorePassesThrough) {
  store.failCreate = true;
  EXPECT_THROW(run(Request("create", std::nullopt, std::nullopt), store), KeyStoreError);
}

// Hardware that is there but fails is not an answer that there is none.
TEST_F(RunTest, CreateWithFailingSecureHardwareFails) {
  store.failAvailable = true;
  EXPECT_THROW(run(Request("create", std::nullopt, std::nullopt), store), KeyStoreError);
  EXPECT_EQ(store.calls, Calls{"create"});
}

TEST_F(RunTest, SignAnswersThePublicKeyAndAVerifyingSignature) {
  const std::string key = createdKey();
  for (const std::string message : {"aGVsbG8=", ""}) {
    SCOPED_TRACE(message);
    store.calls.clear();
    const Result result = run(Request("sign", key, message), store);
    EXPECT_EQ(store.calls, Calls{"sign"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(key));
    const Bytes bytes = fromBase64(message);
    EXPECT_EQ(store.lastMessage, bytes);

    EXPECT_FALSE(result.secure.has_value());
    EXPECT_FALSE(result.key.has_value());
    EXPECT_EQ(result.publicKey->size(), 88u);
    const Bytes signature = fromBase64(result.signature);
    EXPECT_LE(signature.size(), 72u);
    EXPECT_TRUE(verifySignature(fromBase64(result.publicKey), bytes, signature));
    Bytes forged = bytes;
    forged.push_back(0);
    EXPECT_FALSE(verifySignature(fromBase64(result.publicKey), forged, signature));
  }
}

TEST_F(RunTest, RefusalsMakeNoKeyOperation) {
  const std::string key = createdKey();
  const Request refused[] = {
      Request("Create", std::nullopt, std::nullopt),
      Request(" create", std::nullopt, std::nullopt),
      Request("sign ", key, "aGk="),
      Request("SIGN", key, "aGk="),
      Request("", std::nullopt, std::nullopt),
      Request(std::string("create\0", 7), std::nullopt, std::nullopt),
      Request("sign", std::nullopt, "aGk="),
      Request("sign", key, std::nullopt),
      Request("sign", std::nullopt, std::nullopt),
      Request("sign", key, "aGk"),
      Request("sign", key, "aG k="),
      Request("sign", key, "aGk=\n"),
      Request("sign", key, "-_8="),
      Request("sign", key.substr(0, 40) + "\n" + key.substr(40), "aGk="),
      Request("sign", "*" + key.substr(1), "aGk="),
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.action + " " + request.key.value_or("-") + " " +
                 request.message.value_or("-"));
    EXPECT_THROW(run(request, store), RequestRefused);
    EXPECT_EQ(store.calls, Calls{});
  }
}

TEST_F(RunTest, KeyDataTheStoreRefusesFailsTheSigning) {
  const std::string key = createdKey();
  for (const std::string& bad : {std::string(""), std::string("AAAA"), "AAAA" + key}) {
    store.calls.clear();
    EXPECT_THROW(run(Request("sign", bad, "aGk="), store), KeyStoreError);
    EXPECT_EQ(store.calls, Calls{"sign"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(bad));
  }
}

TEST_F(RunTest, SigningFailureOfTheStorePassesThrough) {
  const std::string key = createdKey();
  store.failSign = true;
  EXPECT_THROW(run(Request("sign", key, "aGk="), store), KeyStoreError);
}

TEST_F(RunTest, EnrollAnswersTheAttestationKeyAndTheEndorsementKey) {
  for (const bool withCertificate : {false, true}) {
    SCOPED_TRACE(withCertificate);
    store.calls.clear();
    store.endorsementCertificate =
        withCertificate ? std::optional(Bytes{0x30, 0x03, 0x02, 0x01, 0x07}) : std::nullopt;
    const Result result = run(Request("enroll", "x", "y"), store);
    EXPECT_EQ(store.calls, Calls{"enroll"});
    EXPECT_EQ(result.secure, true);
    EXPECT_FALSE(fromBase64(result.attestationKey).empty());
    EXPECT_EQ(fromBase64(result.attestationPublic).size(), kX963Size);
    EXPECT_EQ(fromBase64(result.endorsementKey), store.endorsementKey);
    EXPECT_EQ(result.endorsementCertificate.has_value(), withCertificate);
    if (withCertificate) {
      EXPECT_EQ(fromBase64(result.endorsementCertificate), *store.endorsementCertificate);
    }
    EXPECT_FALSE(result.key || result.publicKey || result.signature || result.credential);
  }
  store.available = false;
  EXPECT_EQ(run(Request("enroll", std::nullopt, std::nullopt), store), Result{.secure = false});
  store.available = true;
  store.failAvailable = true;
  EXPECT_THROW(run(Request("enroll", std::nullopt, std::nullopt), store), KeyStoreError);
}

TEST_F(RunTest, ActivateHandsTheCredentialOverAndAnswersItsSecret) {
  const std::string ak = enrolledKey();
  const Result result =
      run(Request("activate", std::nullopt, std::nullopt,
                  {.attestationKey = ak, .credentialBlob = "AAIBAg==", .encryptedSecret = "AAA="}),
          store);
  EXPECT_EQ(store.calls, Calls{"activate"});
  EXPECT_EQ(store.lastAttestationKey, fromBase64(ak));
  EXPECT_EQ(store.lastCredentialBlob, (Bytes{0, 2, 1, 2}));
  EXPECT_EQ(store.lastEncryptedSecret, (Bytes{0, 0}));
  EXPECT_EQ(result, Result{.credential = encodeBase64(store.credential)});
  store.failAttestation = true;
  EXPECT_THROW(run(Request("activate", std::nullopt, std::nullopt,
                           {.attestationKey = ak, .credentialBlob = "", .encryptedSecret = ""}),
                   store),
               KeyStoreError);
}

TEST_F(RunTest, CertifyAnswersTheAttestationOfTheKeyOverTheChallenge) {
  const std::string key = createdKey();
  const std::string ak = enrolledKey();
  for (const std::size_t size : {kMinChallenge, kMaxChallenge}) {
    SCOPED_TRACE(size);
    store.calls.clear();
    const Bytes challenge(size, 0x5a);
    const Result result = run(Request("certify", key, std::nullopt,
                                      {.attestationKey = ak, .challenge = encodeBase64(challenge)}),
                              store);
    EXPECT_EQ(store.calls, Calls{"certify"});
    EXPECT_EQ(store.lastKeyFile, fromBase64(key));
    EXPECT_EQ(store.lastAttestationKey, fromBase64(ak));
    EXPECT_EQ(store.lastMessage, challenge);
    EXPECT_EQ(result.publicKey->size(), 88u);
    EXPECT_EQ(fromBase64(result.keyPublic), fromBase64(result.publicKey));
    EXPECT_FALSE(fromBase64(result.attestation).empty());
    EXPECT_FALSE(fromBase64(result.signature).empty());
    EXPECT_FALSE(result.secure || result.key || result.credential);
  }
  // The device key and the attestation key are not interchangeable in
  // what the store is given.
  EXPECT_THROW(
      run(Request("certify", "AAAA", std::nullopt, {.attestationKey = ak, .challenge = "YQ=="}),
          store),
      KeyStoreError);
}

TEST_F(RunTest, AttestationRefusalsMakeNoKeyOperation) {
  const std::string key = createdKey();
  const std::string ak = enrolledKey();
  const std::string challenge = encodeBase64(Bytes(16, 1));
  const Request refused[] = {
      Request("Enroll", std::nullopt, std::nullopt),
      Request("activate", std::nullopt, std::nullopt,
              {.credentialBlob = "AAA=", .encryptedSecret = "AAA="}),
      Request("activate", std::nullopt, std::nullopt,
              {.attestationKey = ak, .encryptedSecret = "AAA="}),
      Request("activate", std::nullopt, std::nullopt,
              {.attestationKey = ak, .credentialBlob = "AAA="}),
      Request("activate", std::nullopt, std::nullopt,
              {.attestationKey = ak, .credentialBlob = "AAA", .encryptedSecret = "AAA="}),
      // "key" is not the attestation key's member.
      Request("activate", ak, std::nullopt, {.credentialBlob = "AAA=", .encryptedSecret = "AAA="}),
      Request("certify", std::nullopt, std::nullopt,
              {.attestationKey = ak, .challenge = challenge}),
      Request("certify", key, std::nullopt, {.challenge = challenge}),
      Request("certify", key, std::nullopt, {.attestationKey = ak}),
      Request("certify", key, challenge, {.attestationKey = ak}),
      Request("certify", key, std::nullopt, {.attestationKey = ak, .challenge = ""}),
      Request("certify", key, std::nullopt,
              {.attestationKey = ak, .challenge = encodeBase64(Bytes(kMaxChallenge + 1, 1))}),
      Request("certify", key, std::nullopt, {.attestationKey = ak, .challenge = "YQ"}),
      Request("certify", key, std::nullopt, {.attestationKey = "*" + ak, .challenge = challenge}),
  };
  for (const auto& request : refused) {
    SCOPED_TRACE(request.action + " " + request.challenge.value_or("-"));
    EXPECT_THROW(run(request, store), RequestRefused);
    EXPECT_EQ(store.calls, Calls{});
  }
}

}  // namespace
}  // namespace ostrel
