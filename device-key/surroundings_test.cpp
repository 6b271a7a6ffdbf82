// The program on a software TPM in hostile surroundings: an environment
// that asks the libraries to log and to load configuration, a TPM that
// vanishes or refuses every command, and many helpers at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "device-key/base64.h"
#include "device-key/frame.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/device_key_answer.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

using harness::ProcessResult;
using harness::runProcess;

const std::string kProgram = OSTREL_DEVICE_KEY_TEST_TPM;
// Serves to count the objects left in the TPM once the helpers have ended.
const std::string kTpm = OSTREL_TEST_TPM_TCTI;
const std::string kCreate = R"({"action":"create"})";

// The key goes in as it is, being the Base64 text that create answered; the message is plain text
// and is encoded here.
std::string signRequest(const std::string& key, const std::string& message) {
  const Bytes bytes(message.begin(), message.end());
  return nlohmann::json{{"action", "sign"}, {"key", key}, {"message", encodeBase64(bytes)}}.dump();
}

void expectErrorLine(const ProcessResult& r) {
  // Tested first so that a crash shows as a signal and not just as a wrong status.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErrorLine);
}

// Uses the public key from the sign answer itself, so the caller passes only the message. The
// status is tested before parsing, because a failed helper leaves its output empty and parsing
// that would throw.
bool verifies(const ProcessResult& signed_, const std::string& message) {
  if (signed_.status != 0) return false;
  const auto answer = nlohmann::json::parse(signed_.out);
  return verifySignature(harness::fromBase64(answer["publicKey"]),
                         Bytes(message.begin(), message.end()),
                         harness::fromBase64(answer["signature"]));
}

class Surroundings : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart. Tests within one process
  // share the path, so SetUp clears it before each.
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("surroundings-" + std::to_string(::getpid()));
  void SetUp() override {
    std::filesystem::remove_all(dir);
    // The helpers run in a directory of their own below dir, so it can be checked for emptiness
    // while dir holds the test's files.
    std::filesystem::create_directories(dir / "cwd");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(Surroundings, HostileEnvironmentChangesNothing) {
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // helper starts.
  std::ofstream(dir / "garbage.cnf") << "openssl_conf = x\n[x]\nproviders = p\n[p\n\x01\x02";
  // A log sent to stdout would mix with the answer, and one at an absolute path would appear in
  // dir. The relative tss.log of the last environment would land in the working directory, which
  // is why that must stay empty.
  const std::vector<std::vector<std::string>> environments = {
      {"TSS2_LOG=all+trace", "TSS2_LOGFILE=" + (dir / "tss.log").string()},
      {"TSS2_LOG=all+trace", "TSS2_LOGFILE=-", "TSS2_LOGFILE=stdout"},
      {"TSS2_LOG=all+trace", "OPENSSL_CONF=" + (dir / "garbage.cnf").string()},
      {"OPENSSL_CONF=/nonexistent/openssl.cnf", "OPENSSL_MODULES=/nonexistent", "DISPLAY=garbage",
       "TSS2_LOGFILE=tss.log"},
  };
  for (const auto& changes : environments) {
    SCOPED_TRACE(changes.front());
    const auto env = harness::environmentWith(changes);
    const ProcessResult created = runProcess(
        kProgram, {.env = env, .input = kCreate, .workingDirectory = (dir / "cwd").string()});
    ASSERT_EQ(created.status, 0);
    EXPECT_EQ(created.err, "");
    const auto answer = nlohmann::json::parse(created.out);
    // ordered_json keeps the members as written; plain json would sort them, putting "key" before
    // "secure", and the texts would differ even when compact.
    EXPECT_EQ(nlohmann::ordered_json::parse(created.out).dump(), created.out);  // compact
    const ProcessResult signed_ =
        runProcess(kProgram, {.env = env,
                              .input = signRequest(answer["key"], "m"),
                              .workingDirectory = (dir / "cwd").string()});
    EXPECT_EQ(signed_.err, "");
    EXPECT_TRUE(verifies(signed_, "m"));
    // A failing request is run too, since libraries may log on errors: standard error must hold
    // the error line and nothing else.
    expectErrorLine(runProcess(kProgram, {.env = env,
                                          .input = signRequest("AAAA", "m"),
                                          .workingDirectory = (dir / "cwd").string()}));
    EXPECT_FALSE(std::filesystem::exists(dir / "tss.log"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cwd"));
  }
}

TEST_F(Surroundings, TpmThatVanishesOrRefusesEveryCommand) {
  const std::string swtpm = OSTREL_SWTPM_SCRIPT;
  const std::string state = OSTREL_VANISHING_TPM_STATE;
  // The TPM runs for the create request alone, which gives a real key to sign with after it has
  // gone.
  ASSERT_EQ(runProcess(swtpm, {.args = {"start", state}}).status, 0);
  const ProcessResult created = runProcess(OSTREL_DEVICE_KEY_VANISHING_TPM, {.input = kCreate});
  // Stops the TPM before the result of create is checked, because a failed ASSERT leaves the test
  // at once and would leave the TPM running.
  ASSERT_EQ(runProcess(swtpm, {.args = {"stop", state}}).status, 0);
  ASSERT_EQ(created.status, 0);
  const std::string key = nlohmann::json::parse(created.out)["key"];
  // Sign has no answer for a machine without secure hardware, so the missing TPM is an error here,
  // while create below answers {"secure":false}.
  expectErrorLine(runProcess(OSTREL_DEVICE_KEY_VANISHING_TPM, {.input = signRequest(key, "m")}));
  // With the TPM gone there is no TPM to create on.
  const ProcessResult none = runProcess(OSTREL_DEVICE_KEY_VANISHING_TPM, {.input = kCreate});
  EXPECT_EQ(none.out, R"({"secure":false})");

  // A TPM that answers, but only with errors, is there: it fails the request.
  expectErrorLine(runProcess(OSTREL_DEVICE_KEY_UNINITIALISED_TPM, {.input = kCreate}));
  expectErrorLine(
      runProcess(OSTREL_DEVICE_KEY_UNINITIALISED_TPM, {.input = signRequest(key, "m")}));
}

TEST_F(Surroundings, TwentyHelpersSignAtOnce) {
  const ProcessResult created = runProcess(kProgram, {.input = kCreate});
  ASSERT_EQ(created.status, 0);
  const std::string key = nlohmann::json::parse(created.out)["key"];
  std::vector<harness::ProcessOptions> requests;
  requests.reserve(20);
  // The helpers share one key but each gets its own message, so helper 3 must return a signature
  // of "message 3" and an answer meant for another helper would not verify.
  for (int i = 0; i < 20; ++i)
    requests.push_back({.input = signRequest(key, "message " + std::to_string(i))});
  const auto helpers = harness::runProcesses(kProgram, requests);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(helpers[i].err, "") << i;
    EXPECT_TRUE(verifies(helpers[i], "message " + std::to_string(i))) << i;
  }
  // A TPM has few slots for transient objects, so a helper that left its key loaded would take
  // room from later ones.
  EXPECT_EQ(transientObjects(kTpm), 0);
}

}  // namespace
}  // namespace ostrel
