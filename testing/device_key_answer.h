// The device-key helper asked as a host asks it, and its answer read back,
// for the process tests.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "device-key/contract/key_store.h"
#include "testing/subprocess.h"

namespace ostrel::harness {

struct Answer {
  ProcessResult result;
  std::chrono::steady_clock::duration took{};  // from start to exit
  nlohmann::json json;                         // the answer on status 0, when it is JSON; else null
};

// Runs `program` with `text` on standard input, then end of file, and
// `args`. A run that fails must write nothing to standard output: a test
// expectation fails otherwise.
Answer askText(const std::string& program, const std::string& text,
               std::vector<std::string> args = {});

// askText with `request` as compact JSON.
Answer ask(const std::string& program, const nlohmann::json& request);

// The bytes of a Base64 member of an answer; empty when it is not a string
// of Base64 text.
Bytes fromBase64(const nlohmann::json& text);

// Whether `created` is a right answer to "create": a key that `program`
// (the helper on the same TPM) signs with, with a signature that verifies
// under the public key that it came with.
bool isRightCreate(const std::string& program, const nlohmann::json& created);

}  // namespace ostrel::harness
