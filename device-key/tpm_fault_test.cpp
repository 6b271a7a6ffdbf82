// The built program between a host and a TPM that misbehaves, through the
// proxy on the main software TPM: TPMs that stop answering, answer slowly,
// are not there, or are busy, on the socket and on a device. (Every fault at
// every command: tpm_fault_matrix_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/descriptor.h"

#include "device-key/base64.h"
#include "device-key/frame.h"
#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tpm_tcti.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/modules/tpm_key_store.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/device_key_answer.h"
#include "testing/time_bounds.h"
#include "testing/tpm_proxy.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using harness::ask;
using harness::fromBase64;
using harness::TpmFault;
using harness::TpmProxy;

const std::string kProgram = OSTREL_DEVICE_KEY_PROXIED_TPM;
const std::string kDirectProgram = OSTREL_DEVICE_KEY_TEST_TPM;
const std::string kTpm = OSTREL_TEST_TPM_TCTI;
const std::string kProxySocket = OSTREL_TEST_PROXY_SOCKET;
const std::string kMessage = "bWVzc2FnZQ==";  // "message"
const Bytes kMessageBytes = {'m', 'e', 's', 's', 'a', 'g', 'e'};

// Whether `created` is a right answer to "create", signed with on the TPM.
bool isRightCreate(const nlohmann::json& created) {
  return harness::isRightCreate(kDirectProgram, created);
}

// A TPM that takes a command and stops: the run ends with the error line
// once the command's limit has passed, and not much later.
TEST(TpmWaits, ATpmThatStopsAnsweringEndsTheRunAtTheLimit) {
  struct Case {
    TpmFault fault;
    const char* action;
  };
  TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, kProxySocket);
  const auto key = ask(kDirectProgram, {{"action", "create"}}).json["key"];
  for (const auto [fault, action] :
       {Case{TpmFault::silent, "create"}, Case{TpmFault::halfThenSilent, "sign"}}) {
    SCOPED_TRACE(harness::name(fault));
    proxy.arm({.fault = fault, .index = 0});
    const harness::Answer run =
        ask(kProgram, {{"action", action}, {"key", key}, {"message", kMessage}});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kErrorLine);
    // The first command is GetCapability or Load, each with the same limit.
    const auto limit = responseLimit(TPM2_CC_GetCapability);
    EXPECT_GE(run.took, limit);
    EXPECT_LT(run.took, limit + harness::kOutsideRoom);
    EXPECT_EQ(proxy.commands().size(), 1u);
  }
  EXPECT_EQ(transientObjects(kTpm), 0);
}

TEST(TpmWaits, ASlowAnswerWithinTheLimitIsTakenForAnAnswer) {
  TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, kProxySocket);
  proxy.arm(
      {.fault = TpmFault::delay, .index = 0, .delay = responseLimit(TPM2_CC_GetCapability) - 1s});
  const harness::Answer run = ask(kProgram, {{"action", "create"}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_TRUE(isRightCreate(run.json));
}

// `{"secure":false}` only when no TPM listens at all.
TEST(TpmWaits, NothingListeningIsNoTpm) {
  std::filesystem::remove(kProxySocket);
  EXPECT_EQ(ask(kProgram, {{"action", "create"}}).result.out, R"({"secure":false})");
  {
    TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, kProxySocket);
    proxy.arm({.fault = TpmFault::dropBeforeForwarding, .index = 0});
    const harness::Answer run = ask(kProgram, {{"action", "create"}});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kErrorLine);
  }
}

// The kernel's TPM device, played by the proxy's pseudo-terminal: the same
// answers, and the same limit when it stops answering.
TEST(TpmWaits, TheDeviceWorksAndIsBoundedToo) {
  const std::string device = OSTREL_TEST_PROXY_DEVICE;
  TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, device, TpmProxy::Front::device);
  {
    TpmKeyStore store("device:" + device);
    const auto key = store.create();
    ASSERT_TRUE(key.has_value());
    const SignedMessage signed_ = store.sign(key->keyFile, kMessageBytes);
    EXPECT_EQ(signed_.publicKey, key->publicKey);
    EXPECT_TRUE(verifySignature(key->publicKey, kMessageBytes, signed_.signature));
  }
  EXPECT_EQ(transientObjects(kTpm), 0);

  proxy.arm({.fault = TpmFault::silent, .index = 0});
  TpmKeyStore store("device:" + device);
  const auto start = Clock::now();
  EXPECT_THROW(store.create(), KeyStoreError);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, responseLimit(TPM2_CC_GetCapability));
  EXPECT_LT(took, responseLimit(TPM2_CC_GetCapability) + harness::kWakeRoom);
}

// A client of the device that gives up before its response (the TPM was
// stopped, or slow) leaves nothing for the next client: the response goes
// whether it comes before the client closes the device or after, as on the
// kernel's device, where each open has its own.
TEST(TpmWaits, AResponseWhoseClientHasGoneReachesNoOtherClient) {
  // TPM2_GetRandom for `bytes`: its response is 12 + `bytes` long.
  const auto getRandom = [](std::uint8_t bytes) {
    return std::vector<std::uint8_t>{0x80, 0x01, 0, 0, 0, 12, 0, 0, 0x01, 0x7b, 0, bytes};
  };
  const auto openDevice = [] {
    return Descriptor(::open(OSTREL_TEST_PROXY_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
  };
  TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, OSTREL_TEST_PROXY_DEVICE, TpmProxy::Front::device);
  for (const bool closesFirst : {true, false}) {
    SCOPED_TRACE(closesFirst ? "closed before the response" : "closed after it, unread");
    proxy.arm({.fault = TpmFault::delay, .index = 0, .delay = 300ms});
    {
      const auto gaveUp = openDevice();
      const auto command = getRandom(8);
      ASSERT_EQ(::write(gaveUp.get(), command.data(), command.size()),
                static_cast<ssize_t>(command.size()));
      // Its response comes 300 ms after the command, and then some.
      std::this_thread::sleep_for(closesFirst ? 50ms : 300ms + harness::kWakeRoom);
    }
    // The next client comes once the response is due, and the proxy has
    // woken to the close.
    std::this_thread::sleep_for(closesFirst ? 300ms + harness::kWakeRoom : harness::kWakeRoom);
    const auto next = openDevice();
    const auto command = getRandom(16);
    ASSERT_EQ(::write(next.get(), command.data(), command.size()),
              static_cast<ssize_t>(command.size()));
    std::uint8_t response[64];
    pollfd p{.fd = next.get(), .events = POLLIN, .revents = 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(harness::kWakeRoom.count())), 1);
    // Read the whole of what came, to tell a stale response from its own.
    std::this_thread::sleep_for(100ms);
    const ssize_t n = ::read(next.get(), response, sizeof response);
    EXPECT_EQ(n, 12 + 16);
  }
}

// The program on a device (the proxy's pseudo-terminal, opened by the
// program and handed to its watched child): the same answers, and a TPM
// that falls silent ends the run at the limit of the command it took.
TEST(TpmWaits, TheProgramOnADeviceAnswersAndIsBounded) {
  const std::string program = OSTREL_DEVICE_KEY_PROXIED_DEVICE;
  TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, OSTREL_TEST_PROXY_DEVICE, TpmProxy::Front::device);
  const harness::Answer created = ask(program, {{"action", "create"}});
  ASSERT_EQ(created.result.status, 0);
  EXPECT_TRUE(isRightCreate(created.json));
  const harness::Answer signed_ =
      ask(program, {{"action", "sign"}, {"key", created.json["key"]}, {"message", kMessage}});
  ASSERT_EQ(signed_.result.status, 0);
  EXPECT_EQ(signed_.json["publicKey"], created.json["publicKey"]);
  EXPECT_TRUE(verifySignature(fromBase64(signed_.json["publicKey"]), kMessageBytes,
                              fromBase64(signed_.json["signature"])));
  for (const char* action : {"create", "sign"}) {
    SCOPED_TRACE(action);
    proxy.arm({.fault = TpmFault::silent, .index = 0});
    const harness::Answer run =
        ask(program, {{"action", action}, {"key", created.json["key"]}, {"message", kMessage}});
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, kErrorLine);
    EXPECT_EQ(run.result.out, "");
    // The first command is GetCapability or Load, each with the same limit.
    const auto limit = responseLimit(TPM2_CC_GetCapability);
    EXPECT_GE(run.took, limit);
    EXPECT_LT(run.took, limit + harness::kOutsideRoom);
  }
}

// A TPM that answers that it is busy (RETRY, YIELDED, TESTING) is asked the
// same command again, after a pause, until it takes it: each action then
// answers as if nothing had happened, on the socket and on the device.
TEST(TpmBusy, TheSameCommandIsAskedAgain) {
  const auto key = ask(kDirectProgram, {{"action", "create"}}).json["key"];
  for (const auto front : {TpmProxy::Front::socket, TpmProxy::Front::device}) {
    const bool device = front == TpmProxy::Front::device;
    TpmProxy proxy(OSTREL_TEST_TPM_SOCKET, device ? OSTREL_TEST_PROXY_DEVICE : kProxySocket, front);
    for (const std::uint32_t code : {TPM2_RC_RETRY, TPM2_RC_YIELDED, TPM2_RC_TESTING}) {
      for (const char* action : {"create", "sign"}) {
        SCOPED_TRACE(std::string(device ? "device, " : "socket, ") + action + ", 0x" +
                     std::to_string(code));
        proxy.arm({.fault = TpmFault::busy, .index = 0, .code = code, .times = 3});
        bool right = false;
        if (device) {
          TpmKeyStore store("device:" + std::string(OSTREL_TEST_PROXY_DEVICE));
          if (std::string(action) == "create") {
            const auto created = store.create();
            right = created &&
                    store.sign(created->keyFile, kMessageBytes).publicKey == created->publicKey;
          } else {
            const Bytes keyFile = fromBase64(key);
            const SignedMessage signed_ = store.sign(keyFile, kMessageBytes);
            right = verifySignature(signed_.publicKey, kMessageBytes, signed_.signature);
          }
        } else {
          const harness::Answer run =
              ask(kProgram, {{"action", action}, {"key", key}, {"message", kMessage}});
          right = run.result.status == 0 &&
                  (std::string(action) == "create"
                       ? isRightCreate(run.json)
                       : verifySignature(fromBase64(run.json["publicKey"]), kMessageBytes,
                                         fromBase64(run.json["signature"])));
        }
        EXPECT_TRUE(right);
        const auto commands = proxy.commands();
        ASSERT_GE(commands.size(), 4u);
        for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(commands[i], commands[0]);
      }
    }
  }
  EXPECT_EQ(transientObjects(kTpm), 0);
}

}  // namespace
}  // namespace ostrel
