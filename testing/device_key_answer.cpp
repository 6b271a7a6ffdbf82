#include "testing/device_key_answer.h"

#include <gtest/gtest.h>

#include "device-key/base64.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"

namespace ostrel::harness {

Answer askText(const std::string& program, const std::string& text, std::vector<std::string> args) {
  const auto start = std::chrono::steady_clock::now();
  Answer answer{runProcess(program, {.args = std::move(args), .input = text}), {}, nullptr};
  answer.took = std::chrono::steady_clock::now() - start;
  if (answer.result.status == 0)
    answer.json = nlohmann::json::parse(answer.result.out, nullptr, false);
  else
    EXPECT_EQ(answer.result.out, "");
  if (answer.json.is_discarded()) answer.json = nullptr;
  return answer;
}

Answer ask(const std::string& program, const nlohmann::json& request) {
  return askText(program, request.dump());
}

Bytes fromBase64(const nlohmann::json& text) {
  return text.is_string() ? decodeBase64(text.get<std::string>()).value_or(Bytes{}) : Bytes{};
}

bool isRightCreate(const std::string& program, const nlohmann::json& created) {
  if (created.size() != 3 || created.value("secure", false) != true) return false;
  const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e'};
  const Answer signed_ = ask(
      program, {{"action", "sign"}, {"key", created["key"]}, {"message", encodeBase64(message)}});
  return signed_.result.status == 0 && signed_.json["publicKey"] == created["publicKey"] &&
         verifySignature(fromBase64(created["publicKey"]), message,
                         fromBase64(signed_.json["signature"]));
}

}  // namespace ostrel::harness
