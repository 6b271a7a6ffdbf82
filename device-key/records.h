// The request and result records of the device-key helper and their JSON
// mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// What the host application asks for. Fields are fixed once made.
struct Request {
  Request(std::string action, std::optional<std::string> key, std::optional<std::string> message)
      : action(std::move(action)), key(std::move(key)), message(std::move(message)) {}

  const std::string action;
  const std::optional<std::string> key;      // Base64 key data, for "sign"
  const std::optional<std::string> message;  // Base64 message bytes, for "sign"
};

// What the helper answers. Every field starts absent; an absent field is left
// out of the JSON object, never written as null. Construct with designated
// initialisers: Result{}, Result{.secure = false}.
struct Result {
  std::optional<bool> secure = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  std::optional<std::string> publicKey = std::nullopt;
  std::optional<std::string> signature = std::nullopt;

  bool operator==(const Result&) const = default;
};

// Parses `text` as one complete JSON text (RFC 8259, nothing but white space
// around the value) and maps it to a Request: the value must be an object;
// `action` a string; `key` and `message` each missing, null (both: absent) or a
// string. Names match exactly; other members are ignored; of repeated members
// the last counts. Throws DecodingError, or the JSON reader's parse error.
Request decodeRequest(std::string_view text);

// Writes `result` as one compact JSON object holding only its present fields.
std::string encodeResult(const Result& result);

}  // namespace ostrel
