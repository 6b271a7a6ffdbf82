#include "device-key/records.h"

#include <nlohmann/json.hpp>

#include "device-key/errors.h"

namespace ostrel {
namespace {

using nlohmann::json;

std::optional<std::string> optionalString(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodingError(std::string(name) + " is not a string");
  return it->get<std::string>();
}

}  // namespace

Request decodeRequest(std::string_view text) {
  const json value = json::parse(text.begin(), text.end());
  if (!value.is_object()) throw DecodingError("request is not an object");

  const auto action = value.find("action");
  if (action == value.end() || !action->is_string())
    throw DecodingError("action is missing or not a string");

  auto actionText = action->get<std::string>();
  auto key = optionalString(value, "key");
  auto message = optionalString(value, "message");
  return Request(std::move(actionText), std::move(key), std::move(message));
}

std::string encodeResult(const Result& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (result.secure) object["secure"] = *result.secure;
  if (result.key) object["key"] = *result.key;
  if (result.publicKey) object["publicKey"] = *result.publicKey;
  if (result.signature) object["signature"] = *result.signature;
  return object.dump();
}

}  // namespace ostrel
