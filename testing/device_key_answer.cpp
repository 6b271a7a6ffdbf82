#include "testing/device_key_answer.h"

#include <gtest/gtest.h>

#include "device-key/base64.h"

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

}  // namespace ostrel::harness
