// The built program between a host and a TPM that misbehaves: every fault
// of the proxy at every command of each action's run, with and without the
// persistent storage key. Each run ends with the error line or with an
// answer that is checked to be right, never with `{"secure":false}` once a
// TPM was reached, and leaves behind no transient object that the helper
// learnt of.
//
// The matrix runs in halves at once, each on a bench of its own that its
// build names (OSTREL_FAULT_*): a software TPM, the proxy's socket in front
// of it, the helper's copy on that socket and a copy on the TPM itself.
// Each half's test filter gives it its share of the cases.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>

#include "device-key/base64.h"
#include "device-key/frame.h"
#include "device-key/modules/attestation/attestation.h"
#include "device-key/modules/signing/tpm_sign.h"
#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tpm_tcti.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/modules/tpm_key_store.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/device_key_answer.h"
#include "testing/tpm_proxy.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using harness::ask;
using harness::commandName;
using harness::fromBase64;
using harness::TpmFault;
using harness::TpmFaultPlan;
using harness::TpmProxy;

const std::string kProgram = OSTREL_FAULT_PROXIED_PROGRAM;
const std::string kDirectProgram = OSTREL_FAULT_DIRECT_PROGRAM;
const std::string kTpm = OSTREL_FAULT_TPM_TCTI;
const std::string kTpmSocket = OSTREL_FAULT_TPM_SOCKET;
const std::string kProxySocket = OSTREL_FAULT_PROXY_SOCKET;
const std::string kMessage = "bWVzc2FnZQ==";  // "message"
const Bytes kMessageBytes = {'m', 'e', 's', 's', 'a', 'g', 'e'};

// Whether `created` is a right answer to "create", signed with on the TPM.
bool isRightCreate(const nlohmann::json& created) {
  return harness::isRightCreate(kDirectProgram, created);
}

// The faults of the matrix: each kind, at a few places for the byte flips
// (tag, size and code in the header; a spread of places in the body, 10 of
// which is inside the first parameter of a response with sessions, such as
// ActivateCredential's secret).
std::vector<TpmFaultPlan> faults() {
  std::vector<TpmFaultPlan> plans = {{.fault = TpmFault::dropBeforeForwarding},
                                     {.fault = TpmFault::dropAfterForwarding},
                                     {.fault = TpmFault::truncate},
                                     {.fault = TpmFault::delay, .delay = 100ms}};
  for (const std::size_t offset : {1, 5, 9})
    plans.push_back({.fault = TpmFault::flipHeader, .offset = offset});
  for (const std::size_t offset : {0, 5, 10, 40, 100})
    plans.push_back({.fault = TpmFault::flipBody, .offset = offset});
  return plans;
}

// Whether `fault` on the response to `command` may leave an object or a
// session on the TPM that the helper could not learn of: the response that
// names it is lost, cut short or changed.
bool mayHideAnObject(TpmFault fault, std::uint32_t command) {
  const bool makesObject = command == TPM2_CC_CreatePrimary || command == TPM2_CC_Load ||
                           command == TPM2_CC_StartAuthSession;
  return makesObject && fault != TpmFault::dropBeforeForwarding && fault != TpmFault::delay;
}

enum class TpmSetup { noPersistentKey, persistentKey, ownerAuthAndPersistentKey };

std::string name(TpmSetup setup) {
  switch (setup) {
    case TpmSetup::noPersistentKey:
      return "NoPersistentKey";
    case TpmSetup::persistentKey:
      return "PersistentKey";
    case TpmSetup::ownerAuthAndPersistentKey:
      return "OwnerAuthAndPersistentKey";
  }
  return "?";
}

struct Tally {
  int cases = 0;
  int errors = 0;
  int answers = 0;
};

// Every fault of faults() at every command that `request` sends through
// `proxy`, each run of the program checked: the error line alone, or an
// answer that `isRight` takes; nothing left on the TPM that the helper
// learnt of. Prints the tally of each fault under `label`.
void faultMatrix(TpmProxy& proxy, const std::string& label, const nlohmann::json& request,
                 const std::function<bool(const nlohmann::json&)>& isRight) {
  std::map<std::string, Tally> tallies;
  for (const TpmFaultPlan& fault : faults()) {
    for (std::size_t index = 0;; ++index) {
      TpmFaultPlan plan = fault;
      plan.index = index;
      proxy.arm(plan);
      const harness::Answer run = ask(kProgram, request);
      const auto sent = proxy.commands();
      if (index >= sent.size()) break;  // the run had no command at this index
      const std::uint32_t command = sent[index];
      SCOPED_TRACE(std::string(harness::name(fault.fault)) + " at " + std::to_string(fault.offset) +
                   ", command " + std::to_string(index) + " (" + commandName(command) + ")");
      Tally& tally = tallies[std::string(harness::name(fault.fault))];
      ++tally.cases;
      EXPECT_LT(run.took, responseLimit(TPM2_CC_Create));
      if (!mayHideAnObject(fault.fault, command)) {
        EXPECT_EQ(transientObjects(kTpm), 0);
        EXPECT_EQ(loadedSessions(kTpm), 0);
      }
      // What a lost response left goes before the answer is checked on the
      // TPM, whose three object slots that check may need.
      flushTransientObjects(kTpm);
      flushSessions(kTpm);
      if (run.result.status == 1) {
        ++tally.errors;
        EXPECT_EQ(run.result.err, kErrorLine);
        EXPECT_EQ(run.result.out, "");
        EXPECT_NE(fault.fault, TpmFault::delay) << "a slow answer within the limit is no fault";
      } else {
        ++tally.answers;
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.result.err, "");
        EXPECT_TRUE(isRight(run.json)) << run.result.out;
      }
    }
  }
  for (const auto& [fault, tally] : tallies)
    std::printf("%s: %s: %d cases, %d error lines, %d right answers\n", label.c_str(),
                fault.c_str(), tally.cases, tally.errors, tally.answers);
}

class TpmFaultTest : public ::testing::TestWithParam<std::tuple<std::string, TpmSetup>> {
 protected:
  void SetUp() override {
    const TpmSetup setup = std::get<1>(GetParam());
    signKey = ask(kDirectProgram, {{"action", "create"}}).json;
    ASSERT_TRUE(signKey.contains("key"));
    if (setup != TpmSetup::noPersistentKey) makePersistentKey(kTpm, PersistentKey::standard);
    if (setup == TpmSetup::ownerAuthAndPersistentKey) {
      changeOwnerAuth(kTpm, "", "owner");
      ownerAuth = "owner";
    }
  }
  void TearDown() override {
    if (!ownerAuth.empty()) changeOwnerAuth(kTpm, ownerAuth, "");
    removePersistentKey(kTpm);
    flushTransientObjects(kTpm);
  }

  nlohmann::json signKey;
  std::string ownerAuth;
  TpmProxy proxy{kTpmSocket, kProxySocket};
};

TEST_P(TpmFaultTest, EveryFaultAtEveryCommandIsAnErrorOrARightAnswer) {
  // (Not a structured binding: a lambda below captures it.)
  const std::string action = std::get<0>(GetParam());
  const TpmSetup setup = std::get<1>(GetParam());
  const nlohmann::json request =
      action == "create"
          ? nlohmann::json{{"action", "create"}}
          : nlohmann::json{{"action", "sign"}, {"key", signKey["key"]}, {"message", kMessage}};
  faultMatrix(proxy, action + ", " + name(setup), request, [&](const nlohmann::json& answer) {
    if (action == "create") return isRightCreate(answer);
    return answer.size() == 2 && answer["publicKey"] == signKey["publicKey"] &&
           verifySignature(fromBase64(signKey["publicKey"]), kMessageBytes,
                           fromBase64(answer["signature"]));
  });
}

INSTANTIATE_TEST_SUITE_P(
    Tpm, TpmFaultTest,
    ::testing::Combine(::testing::Values("create", "sign"),
                       ::testing::Values(TpmSetup::noPersistentKey, TpmSetup::persistentKey,
                                         TpmSetup::ownerAuthAndPersistentKey)),
    [](const auto& info) { return std::get<0>(info.param) + name(std::get<1>(info.param)); });

// The X9.63 point of a P-256 key's public area (TPMT_PUBLIC).
Bytes pointOf(const Bytes& area) { return publicPoint(publicOf(area)); }

// The same for the attestation actions: each run ends with the error line
// or an answer checked to be right, and leaves no object or session that
// the helper learnt of. (The proxy's TPM has EK certificates.)
class TpmAttestationFaultTest : public ::testing::TestWithParam<std::tuple<std::string, TpmSetup>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam()) == TpmSetup::persistentKey)
      makePersistentKey(kTpm, PersistentKey::standard);
    TpmKeyStore store(kTpm);
    key = store.create().value();
    enrollment = store.enroll().value();
    credential = makeCredential(enrollment.endorsementKey,
                                nameOfPublic(enrollment.attestationPublic), kSecret);
    ASSERT_FALSE(credential.blob.empty());
  }
  void TearDown() override {
    removePersistentKey(kTpm);
    flushTransientObjects(kTpm);
    flushSessions(kTpm);
  }

  nlohmann::json request() const {
    const std::string& action = std::get<0>(GetParam());
    if (action == "enroll") return {{"action", "enroll"}};
    if (action == "activate")
      return {{"action", "activate"},
              {"attestationKey", encodeBase64(enrollment.attestationKey)},
              {"credentialBlob", encodeBase64(credential.blob)},
              {"encryptedSecret", encodeBase64(credential.secret)}};
    return {{"action", "certify"},
            {"key", encodeBase64(key.keyFile)},
            {"attestationKey", encodeBase64(enrollment.attestationKey)},
            {"challenge", encodeBase64(kChallenge)}};
  }

  // Whether `answer` is right: a new attestation key of this TPM (it
  // certifies a key here) with this TPM's EK and certificate; the secret;
  // the certification of the key over the challenge, signed by the AK.
  bool isRight(const nlohmann::json& answer) const {
    const std::string& action = std::get<0>(GetParam());
    try {
      if (action == "enroll") {
        // The software TPM's maker is "IBM\0".
        if (answer.size() != 6 || answer.value("secure", false) != true ||
            answer.value("manufacturer", "") != "IBM" ||
            fromBase64(answer["endorsementKey"]) != enrollment.endorsementKey ||
            fromBase64(answer["endorsementCertificate"]) != *enrollment.endorsementCertificate)
          return false;
        TpmKeyStore(kTpm).certify(key.keyFile, fromBase64(answer["attestationKey"]), kChallenge);
        return true;
      }
      if (action == "activate")
        return answer.size() == 1 && fromBase64(answer["credential"]) == kSecret;
      const Bytes attestation = fromBase64(answer["attestation"]);
      const Bytes keyPublic = fromBase64(answer["keyPublic"]);
      return answer.size() == 4 && fromBase64(answer["publicKey"]) == key.publicKey &&
             pointOf(keyPublic) == key.publicKey &&
             isCertificationOf(attestation, nameOfPublic(keyPublic), kChallenge) &&
             verifySignature(pointOf(enrollment.attestationPublic), attestation,
                             fromBase64(answer["signature"]));
    } catch (const std::exception&) {
      return false;
    }
  }

  static inline const Bytes kSecret = Bytes(32, 0x5e);
  static inline const Bytes kChallenge = {'c', 'h', 'a', 'l', 'l', 'e', 'n', 'g', 'e'};
  CreatedKey key;
  Enrollment enrollment;
  MadeCredential credential;
  TpmProxy proxy{kTpmSocket, kProxySocket};
};

TEST_P(TpmAttestationFaultTest, EveryFaultAtEveryCommandIsAnErrorOrARightAnswer) {
  const auto& [action, setup] = GetParam();
  faultMatrix(proxy, action + ", " + name(setup), request(),
              [&](const nlohmann::json& answer) { return isRight(answer); });
}

INSTANTIATE_TEST_SUITE_P(
    Tpm, TpmAttestationFaultTest,
    ::testing::Combine(::testing::Values("enroll", "activate", "certify"),
                       ::testing::Values(TpmSetup::noPersistentKey, TpmSetup::persistentKey)),
    [](const auto& info) { return std::get<0>(info.param) + name(std::get<1>(info.param)); });

}  // namespace
}  // namespace ostrel
