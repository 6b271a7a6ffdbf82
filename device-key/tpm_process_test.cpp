// The built program on a software TPM, run as the host application runs it,
// and its keys used by the tpm2 OpenSSL provider and the other way round.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "device-key/base64.h"
#include "device-key/frame.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/device_key_answer.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

using harness::Answer;
using harness::ask;
using harness::fromBase64;
using harness::runProcess;

const std::string kProgram = OSTREL_DEVICE_KEY_TEST_TPM;
const std::string kNoTpmProgram = OSTREL_DEVICE_KEY_NO_TPM;
// The tests also connect here themselves, to count the objects that kProgram has left loaded.
const std::string kTpm = OSTREL_TEST_TPM_TCTI;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A helper that returns a value cannot use ASSERT, so a failed create is recorded and the test
// goes on; an answer without the member gives an empty key.
std::string createKey() {
  const Answer created = ask(kProgram, {{"action", "create"}});
  EXPECT_EQ(created.result.status, 0);
  return created.json.value("key", "");
}

TEST(DeviceKeyOnTpm, CreatesThenSigns) {
  const Answer created = ask(kProgram, {{"action", "create"}});
  ASSERT_EQ(created.result.status, 0);
  EXPECT_EQ(created.result.err, "");
  // Counting the members shows that the answer holds secure, publicKey and key and nothing
  // besides.
  EXPECT_EQ(created.json.size(), 3u);
  EXPECT_EQ(created.json["secure"], true);
  const std::string publicKey = created.json["publicKey"];
  // An uncompressed P-256 point is 65 bytes: 21 full groups of three and one padded group, so 22 *
  // 4 = 88 Base64 characters.
  EXPECT_EQ(publicKey.size(), 88u);
  EXPECT_TRUE(isCompactRepresentable(fromBase64(publicKey)));
  EXPECT_NO_THROW(publicKeyFromX963(fromBase64(publicKey)));
  // A TPM without a resource manager keeps transient objects after the client has gone, and has
  // few slots for them. A key or parent that the program forgot to flush would show here and could
  // make later runs fail.
  EXPECT_EQ(transientObjects(kTpm), 0);

  // The empty message is a valid one: what is signed is a digest, which has the same length
  // whatever the message holds.
  for (const std::string message : {"hello", ""}) {
    const Answer signed_ = ask(kProgram, {{"action", "sign"},
                                          {"key", created.json["key"]},
                                          {"message", encodeBase64(bytesOf(message))}});
    ASSERT_EQ(signed_.result.status, 0);
    EXPECT_EQ(signed_.result.err, "");
    EXPECT_EQ(signed_.json.size(), 2u);
    EXPECT_EQ(signed_.json["publicKey"], publicKey);
    const Bytes signature = fromBase64(signed_.json["signature"]);
    EXPECT_TRUE(verifySignature(fromBase64(publicKey), bytesOf(message), signature));
    // The same signature does not pass for another message.
    EXPECT_FALSE(verifySignature(fromBase64(publicKey), bytesOf(message + "!"), signature));
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
}

TEST(DeviceKeyOnTpm, BrokenKeyOrMessageIsTheErrorLine) {
  const std::string key = createKey();
  // value() throws if the program's own key is not valid Base64, which ends the test before a
  // meaningless request is made.
  Bytes tampered = decodeBase64(key).value();
  // One flipped bit in the middle keeps the length and the Base64 valid, so the request gets past
  // the decoding of the text and has to be refused for what the key holds.
  tampered[tampered.size() / 2] ^= 0x10;
  // In order: a message without its padding, a message with a space inside, a key with a line
  // break after 64 characters, valid Base64 of three bytes that are no key file, the key with the
  // flipped bit, and no message at all. The last differs from an empty message, which is signed.
  // Each request has one thing wrong, so that no other error can hide the one meant.
  const nlohmann::json refused[] = {
      {{"action", "sign"}, {"key", key}, {"message", "aGVsbG8"}},
      {{"action", "sign"}, {"key", key}, {"message", "aGVs bG8="}},
      {{"action", "sign"}, {"key", key.substr(0, 64) + "\n" + key.substr(64)}, {"message", ""}},
      {{"action", "sign"}, {"key", "AAAA"}, {"message", ""}},
      {{"action", "sign"}, {"key", encodeBase64(tampered)}, {"message", ""}},
      {{"action", "sign"}, {"key", key}},
  };
  for (const auto& request : refused) {
    const Answer answer = ask(kProgram, request);
    EXPECT_EQ(answer.result.status, 1) << request;
    EXPECT_EQ(answer.result.err, kErrorLine);
  }
  // Counted once after all the requests: a refusal must not leave a parent or key behind either,
  // however far it got.
  EXPECT_EQ(transientObjects(kTpm), 0);
}

TEST(DeviceKeyOnTpm, WithoutATpmCreateAnswersSecureFalse) {
  // Having no TPM is an answer to create and not a failure, hence status 0 and nothing on standard
  // error. The output is compared as text, so even a changed space would show.
  const auto r = runProcess(kNoTpmProgram, {.input = R"({"action":"create"})"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"secure":false})");
  EXPECT_EQ(r.err, "");
  // The key comes from kProgram and is a good one, so the refusal is due to the absent TPM. Sign
  // has no counterpart to the secure false answer and must fail.
  const Answer signed_ =
      ask(kNoTpmProgram, {{"action", "sign"}, {"key", createKey()}, {"message", ""}});
  EXPECT_EQ(signed_.result.status, 1);
  EXPECT_EQ(signed_.result.err, kErrorLine);
}

// A module that cannot be loaded where the TPM is there: the error line for
// both actions, and nothing left on the TPM.
TEST(DeviceKeyOnTpm, ABrokenInstallationIsTheErrorLine) {
  // This must stay distinct from having no TPM: answering secure false here would pass off a
  // broken installation as a machine without one.
  const auto created =
      runProcess(OSTREL_DEVICE_KEY_TEST_TPM_NO_MODULE, {.input = R"({"action":"create"})"});
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.out, "");
  EXPECT_EQ(created.err, kErrorLine);
  // createKey runs kProgram, whose module does load, so the key in this request is valid and only
  // the module is at fault.
  const Answer signed_ = ask(OSTREL_DEVICE_KEY_TEST_TPM_NO_MODULE,
                             {{"action", "sign"}, {"key", createKey()}, {"message", ""}});
  EXPECT_EQ(signed_.result.status, 1);
  EXPECT_EQ(signed_.result.err, kErrorLine);
  EXPECT_EQ(transientObjects(kTpm), 0);
}

// The members of an answer, in its order.
std::vector<std::string> membersOf(const std::string& out) {
  // Plain nlohmann::json sorts members by name and would put attestationKey before secure whatever
  // the program wrote; ordered_json keeps the order of the text.
  const auto answer = nlohmann::ordered_json::parse(out);
  std::vector<std::string> names;
  for (auto it = answer.begin(); it != answer.end(); ++it) names.push_back(it.key());
  return names;
}

// On the TPM that keeps its EK certificate's chain in NV (three
// intermediates, testing/ek-chain.sh), enroll answers the chain after the
// certificate, Base64 of each in the TPM's order; on one that keeps none
// the member is left out. The maker comes last, on both.
TEST(DeviceKeyOnTpm, EnrollAnswersTheChainThatTheTpmKeeps) {
  using Names = std::vector<std::string>;
  const Answer chained = ask(OSTREL_DEVICE_KEY_CHAIN_TPM, {{"action", "enroll"}});
  ASSERT_EQ(chained.result.status, 0) << chained.result.err;
  EXPECT_EQ(membersOf(chained.result.out),
            (Names{"secure", "attestationKey", "attestationPublic", "endorsementKey",
                   "endorsementCertificate", "endorsementChain", "manufacturer"}));
  // The software TPM's maker, "IBM\0", as text.
  EXPECT_EQ(chained.json["manufacturer"], "IBM");
  std::vector<Bytes> chain;
  for (const auto& certificate : chained.json["endorsementChain"])
    chain.push_back(fromBase64(certificate));
  EXPECT_EQ(chain, certificatesOfPem(std::string(OSTREL_TEST_CHAIN_CA) + "/intermediates.pem"));
  EXPECT_TRUE(chainsTo(fromBase64(chained.json["endorsementCertificate"]), chain,
                       std::string(OSTREL_TEST_CHAIN_CA) + "/root.pem"));
  EXPECT_EQ(transientObjects(OSTREL_TEST_CHAIN_TPM_TCTI), 0);

  const Answer plain = ask(kProgram, {{"action", "enroll"}});
  ASSERT_EQ(plain.result.status, 0) << plain.result.err;
  EXPECT_EQ(membersOf(plain.result.out),
            (Names{"secure", "attestationKey", "attestationPublic", "endorsementKey",
                   "endorsementCertificate", "manufacturer"}));
  EXPECT_EQ(plain.json["manufacturer"], "IBM");
}

// Keys pass both ways between the program and the tpm2 OpenSSL provider.
class ProviderInterop : public ::testing::Test {
 protected:
  // The process number keeps test processes that run at the same time out of each other's files,
  // which TearDown deletes with the directory.
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("interop-" + std::to_string(::getpid()));
  // The provider has to reach the same TPM as kProgram: a private part is encrypted by its parent
  // and loads on no other.
  std::vector<std::string> env = harness::environmentWith({"TPM2OPENSSL_TCTI=" + kTpm});

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  harness::ProcessResult openssl(std::vector<std::string> args) {
    return runProcess("/usr/bin/openssl", {.args = std::move(args), .env = env});
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// Wraps the Base64 of a key file as PEM, 64 characters to a line: 150 characters become lines of
// 64, 64 and 22. The input must have no line breaks of its own, as in the program's answers.
std::string pem(const std::string& base64) {
  std::string text = "-----BEGIN TSS2 PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) text += base64.substr(i, 64) + "\n";
  return text + "-----END TSS2 PRIVATE KEY-----\n";
}

// A file that cannot be opened reads as empty, so a missing signature shows up as one that does
// not verify.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ProviderInterop, ProviderSignsWithTheProgramsKey) {
  const Answer created = ask(kProgram, {{"action", "create"}});
  ASSERT_EQ(created.result.status, 0);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(path("key.pem")) << pem(created.json["key"]);
  std::ofstream(path("message")) << "from the provider";
  // Naming one provider keeps OpenSSL from loading the default one by itself, so both are named.
  // With -rawin the command hashes the file with SHA-256 before signing, to match what
  // verifySignature checks.
  const auto r = openssl({"pkeyutl", "-provider", "tpm2", "-provider", "default", "-sign", "-inkey",
                          path("key.pem"), "-rawin", "-digest", "sha256", "-in", path("message"),
                          "-out", path("sig")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(verifySignature(fromBase64(created.json["publicKey"]), bytesOf("from the provider"),
                              bytesOf(readAll(path("sig")))));
}

TEST_F(ProviderInterop, ProgramSignsWithTheProvidersKey) {
  const auto r = openssl({"genpkey", "-provider", "tpm2", "-algorithm", "EC", "-pkeyopt",
                          "group:P-256", "-out", path("key.pem")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The reverse of pem(): the boundary lines are dropped and the rest joined, because the program
  // refuses a key with a line break in it.
  std::string base64;
  std::istringstream lines(readAll(path("key.pem")));
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("-----")) base64 += line;

  // The message is Base64 of "hi". The provider does not pick keys for a compact form, so this
  // also shows that sign takes any P-256 key, and nothing here checks isCompactRepresentable.
  const Answer signed_ = ask(kProgram, {{"action", "sign"}, {"key", base64}, {"message", "aGk="}});
  ASSERT_EQ(signed_.result.status, 0);
  // The public key is read from the key file by openssl, so the program's answer is compared with
  // an independent one. The DER ends with the uncompressed point, and its last kX963Size bytes are
  // therefore the form that the program answers.
  const auto pub = openssl({"pkey", "-provider", "tpm2", "-provider", "default", "-in",
                            path("key.pem"), "-pubout", "-outform", "DER"});
  ASSERT_EQ(pub.status, 0) << pub.err;
  EXPECT_EQ(fromBase64(signed_.json["publicKey"]),
            bytesOf(pub.out.substr(pub.out.size() - kX963Size)));
  EXPECT_TRUE(verifySignature(fromBase64(signed_.json["publicKey"]), bytesOf("hi"),
                              fromBase64(signed_.json["signature"])));
}

}  // namespace
}  // namespace ostrel
