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
  return Request(std::move(actionText), std::move(key), std::move(message),
                 AttestationMembers{.attestationKey = optionalString(value, "attestationKey"),
                                    .credentialBlob = optionalString(value, "credentialBlob"),
                                    .encryptedSecret = optionalString(value, "encryptedSecret"),
                                    .challenge = optionalString(value, "challenge")});
}

std::string encodeResult(const Result& result) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  const auto put = [&](const char* name, const std::optional<std::string>& value) {
    if (value) object[name] = *value;
  };
  if (result.secure) object["secure"] = *result.secure;
  put("key", result.key);
  put("attestationKey", result.attestationKey);
  put("attestationPublic", result.attestationPublic);
  put("endorsementKey", result.endorsementKey);
  put("endorsementCertificate", result.endorsementCertificate);
  put("credential", result.credential);
  put("attestation", result.attestation);
  // A certification names the key after its signature; a signature after
  // the key that made it.
  if (result.attestation) {
    put("signature", result.signature);
    put("keyPublic", result.keyPublic);
    put("publicKey", result.publicKey);
  } else {
    put("publicKey", result.publicKey);
    put("signature", result.signature);
    put("keyPublic", result.keyPublic);
  }
  return object.dump();
}

}  // namespace ostrel
