// The check command on the tests' software TPMs, run as a person runs it:
// each machine gives the right verdict, exit status and reason.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "testing/main_tpm_test.h"
#include "testing/silent_socket.h"
#include "testing/subprocess.h"

namespace ostrel {
namespace {

using harness::runProcess;

const std::string kLockoutTpm = OSTREL_TEST_LOCKOUT_TPM_TCTI;

struct Check {
  int status;
  std::string verdict;  // the last line
  std::string text;
  nlohmann::json json;
};

Check check(const std::string& program) {
  const auto text = runProcess(program, {.env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  const auto json = runProcess(
      program, {.args = {"--json"}, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(json.status, text.status);
  std::string last = text.out.substr(0, text.out.size() - 1);
  last = last.substr(last.rfind('\n') + 1);
  return {text.status, last, text.out, nlohmann::json::parse(json.out, nullptr, false)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class CheckTest : public MainTpmTest {
 protected:
  void SetUp() override {
#ifdef OSTREL_EMULATED
    GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
    MainTpmTest::SetUp();
  }
};

TEST_F(CheckTest, ATpmThatWorks) {
  const Check c = check(OSTREL_CHECK_TEST_TPM);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_EQ(c.verdict, "Verdict: hardware keys are available to this user");
  EXPECT_TRUE(has(c.text, "Helper \"sign\": a signature that verifies")) << c.text;
  EXPECT_TRUE(has(c.text, "ECC P-256: supported")) << c.text;
  EXPECT_TRUE(has(c.text, "Owner password: not set")) << c.text;
  EXPECT_TRUE(has(c.text, "Persistent storage key 0x81000001: absent")) << c.text;
  EXPECT_EQ(c.json["available"], true);
  EXPECT_EQ(c.json["details"]["access"], "asked");
  // The TPM's maker as enroll names it: swtpm's "IBM\0".
  EXPECT_TRUE(has(c.text, "TPM: manufacturer IBM (")) << c.text;
  EXPECT_EQ(c.json["details"]["manufacturer"], "IBM");
  EXPECT_EQ(c.json["sign"]["verified"], true);
  // Its EK certificate, from the tests' own CA: a fact, not a fault.
  EXPECT_TRUE(has(c.text, "Helper \"enroll\": an attestation key and the endorsement key"))
      << c.text;
  EXPECT_TRUE(has(c.text,
                  "Key attestation: possible; the RSA 2048 endorsement key has its maker's "
                  "certificate, issued by CN=main TPM Intermediate CA, for the TPM id:00001014 "
                  "swtpm version "))
      << c.text;
  EXPECT_TRUE(has(c.text,
                  "; its chain ends at CN=main TPM Intermediate CA, which is not in the makers' "
                  "set: a server must trust that CA itself, as for a software TPM or a company's "
                  "own CA\n"))
      << c.text;
  EXPECT_EQ(c.json["details"]["endorsement"], "certified");
  EXPECT_EQ(c.json["details"]["endorsementKey"], "RSA 2048");
  EXPECT_EQ(c.json["details"]["certificateIssuer"], "CN=main TPM Intermediate CA");
  EXPECT_EQ(c.json["enroll"]["outcome"], "answered");
  const auto& attestation = c.json["attestation"];
  EXPECT_EQ(attestation["endorsementKey"], "RSA 2048");
  EXPECT_EQ(attestation["certificate"]["issuer"], "CN=main TPM Intermediate CA");
  EXPECT_EQ(attestation["certificate"]["tpm"]["manufacturer"], "id:00001014");
  EXPECT_EQ(attestation["certificate"]["tpm"]["model"], "swtpm");
  EXPECT_EQ(attestation["certificate"]["chain"]["reach"], "outside");
  EXPECT_EQ(attestation["certificate"]["chain"]["name"], "CN=main TPM Intermediate CA");
  EXPECT_EQ(attestation["certificate"]["makers"]["path"], OSTREL_TPM_MAKERS_SOURCE);
  EXPECT_EQ(transientObjects(kTpm), 0);
}

// A copy of the source tree's makers' set with `more` added to its roots,
// where the test copies of the check look; how many certificates it holds.
std::size_t makersWith(std::initializer_list<std::filesystem::path> more) {
  namespace fs = std::filesystem;
  const fs::path makers = OSTREL_CHECK_TEST_MAKERS;
  fs::remove_all(makers);
  std::size_t certificates = 0;
  for (const char* part : {"roots", "intermediates"}) {
    fs::create_directories(makers / part);
    for (const auto& file : fs::directory_iterator(fs::path(OSTREL_TPM_MAKERS_SOURCE) / part))
      if (file.path().extension() == ".pem") {
        fs::copy_file(file.path(), makers / part / file.path().filename());
        ++certificates;
      }
  }
  EXPECT_GT(certificates, 40U);
  int added = 0;
  for (const fs::path& file : more)
    fs::copy_file(file, makers / "roots" / ("test-" + std::to_string(++added) + ".pem"));
  return certificates + more.size();
}

// With the tests' CA in a copy of the makers' set, the main TPM's EK
// certificate reaches it: the CA that issued it is the set's certificate
// that its path meets first.
TEST_F(CheckTest, ACertificateThatReachesTheMakersSet) {
  const std::filesystem::path ca = OSTREL_TEST_EK_CA_MAIN;
  const std::size_t certificates = makersWith({ca / "root.pem", ca / "issuercert.pem"});
  const Check c = check(OSTREL_CHECK_TEST_TPM_TEST_MAKERS);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(
      has(c.text, "; its chain reaches CN=main TPM Intermediate CA of the makers' set\nVerdict:"))
      << c.text;
  const auto& certificate = c.json["attestation"]["certificate"];
  EXPECT_EQ(certificate["chain"],
            (nlohmann::json{{"reach", "makers"}, {"name", "CN=main TPM Intermediate CA"}}));
  EXPECT_EQ(certificate["makers"]["path"], OSTREL_CHECK_TEST_MAKERS);
  EXPECT_EQ(certificate["makers"]["certificates"], certificates);
  std::filesystem::remove_all(OSTREL_CHECK_TEST_MAKERS);
}

// The TPM that keeps its EK certificate's chain (three intermediates, in
// two indices): with its CA's root alone in the set, the path reaches the
// root through them; without it, it ends there.
TEST_F(CheckTest, TheTpmsChainLeadsToTheMakersSet) {
  const std::filesystem::path ca = OSTREL_TEST_CHAIN_CA;
  const std::size_t certificates = makersWith({ca / "root.pem"});
  Check c = check(OSTREL_CHECK_CHAIN_TPM_TEST_MAKERS);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(has(c.text,
                  "; its chain (3 certificates from the TPM) reaches CN=chain TPM Root CA of the "
                  "makers' set\nVerdict:"))
      << c.text;
  const auto& attestation = c.json["attestation"];
  EXPECT_EQ(attestation["chainCertificates"], 3);
  EXPECT_EQ(attestation["certificate"]["issuer"], "CN=chain TPM Intermediate CA");
  EXPECT_EQ(attestation["certificate"]["chain"],
            (nlohmann::json{{"reach", "makers"}, {"name", "CN=chain TPM Root CA"}}));
  EXPECT_EQ(attestation["certificate"]["makers"]["certificates"], certificates);

  makersWith({});
  c = check(OSTREL_CHECK_CHAIN_TPM_TEST_MAKERS);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(has(c.text,
                  "; its chain (3 certificates from the TPM) ends at CN=chain TPM Root CA, which "
                  "is not in the makers' set: "))
      << c.text;
  EXPECT_EQ(c.json["attestation"]["certificate"]["chain"]["reach"], "outside");
  std::filesystem::remove_all(OSTREL_CHECK_TEST_MAKERS);
}

// What a person's shell may hand down changes nothing: standard streams
// closed (where the check's own pipes would otherwise land, and be written
// over as standard streams in its children), SIGCHLD ignored (which would
// lose its children's statuses), and a descriptor left open across exec.
TEST_F(CheckTest, WhatTheShellHandsDownChangesNothing) {
  for (const char* how : {"exec \"$0\" --json <&- 2>&-", "trap '' CHLD; exec \"$0\" --json",
                          "exec 7</dev/null; exec \"$0\" --json"}) {
    SCOPED_TRACE(how);
    const auto r = runProcess("/bin/sh", {.args = {"-c", how, OSTREL_CHECK_TEST_TPM},
                                          .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto json = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_EQ(json["available"], true) << r.out;
    EXPECT_EQ(json["details"]["access"], "asked") << r.out;
    EXPECT_EQ(json["sign"]["verified"], true) << r.out;
  }
  EXPECT_EQ(transientObjects(kTpm), 0);
}

TEST_F(CheckTest, NoTpmAtAll) {
  const Check c = check(OSTREL_CHECK_NO_TPM);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.verdict, "not available to this user: no TPM at /nonexistent/tpmrm0"))
      << c.text;
  EXPECT_TRUE(has(c.text, "Helper \"create\": {\"secure\":false}")) << c.text;
  EXPECT_EQ(c.json["available"], false);
  EXPECT_EQ(c.json["create"]["outcome"], "no secure hardware");
}

TEST_F(CheckTest, AnOwnerPasswordWithAndWithoutThePersistentKey) {
  setOwnerAuth("owner secret");
  Check c = check(OSTREL_CHECK_TEST_TPM);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.verdict, "an owner password is set and there is no persistent storage key"))
      << c.text;
  EXPECT_TRUE(has(c.verdict, "systemd-tpm2-setup")) << c.text;
  EXPECT_TRUE(has(c.text, "Owner password: set")) << c.text;

  makePersistentKey(kTpm, PersistentKey::standard, ownerAuth);
  c = check(OSTREL_CHECK_TEST_TPM);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(has(c.text, "Persistent storage key 0x81000001: the owner's standard storage key"))
      << c.text;
}

TEST_F(CheckTest, APersistentKeyThatIsNotTheOwners) {
  makePersistentKey(kTpm, PersistentKey::child);
  Check c = check(OSTREL_CHECK_TEST_TPM);
  // Without an owner password the helper derives the storage key: keys work.
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(has(c.text, "0x81000001: present, but not the owner's standard storage key"))
      << c.text;
  EXPECT_EQ(c.json["details"]["persistentKey"], "other");
  setOwnerAuth("owner secret");
  c = check(OSTREL_CHECK_TEST_TPM);
  EXPECT_EQ(c.status, 1);
  EXPECT_TRUE(has(c.verdict, "the key at 0x81000001 is not the owner's standard storage key"))
      << c.text;
}

TEST_F(CheckTest, KeysWorkInDictionaryAttackLockout) {
  forceLockout(kLockoutTpm);
  ASSERT_TRUE(isLockedOut(kLockoutTpm));
  const Check c = check(OSTREL_CHECK_LOCKOUT_TPM);
  EXPECT_EQ(c.status, 0) << c.text;
  EXPECT_TRUE(has(c.text, "Dictionary-attack lockout: in lockout")) << c.text;
  EXPECT_TRUE(has(c.verdict, "available to this user (the TPM is in dictionary-attack lockout"))
      << c.text;
  EXPECT_EQ(c.json["details"]["inLockout"], true);
  // This TPM holds no EK certificate.
  EXPECT_TRUE(has(c.text, "Key attestation: the RSA 2048 endorsement key has no certificate"))
      << c.text;
  EXPECT_EQ(c.json["details"]["endorsement"], "uncertified");
}

// A TPM that takes the connection and never answers: the helper's run and
// the check's own questions each end at their limits.
TEST_F(CheckTest, ATpmThatNeverAnswers) {
  const harness::SilentSocket tpm(OSTREL_SILENT_TPM_SOCKET);
  const auto start = std::chrono::steady_clock::now();
  const auto text = runProcess(OSTREL_CHECK_SILENT_TPM, {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text.status, 1);
  EXPECT_TRUE(has(text.out, "Helper \"create\": the error line")) << text.out;
  EXPECT_TRUE(has(text.out, "TPM details: the TPM did not answer in time")) << text.out;
  EXPECT_TRUE(has(text.out, "not available to this user: the TPM has stopped answering"))
      << text.out;
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(CheckUsage, AnUnknownArgumentIsAUsageError) {
  const auto r = runProcess(OSTREL_CHECK_NO_TPM, {.args = {"--verbose"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "usage:"));
}

}  // namespace
}  // namespace ostrel
