#include "device-key/records.h"

#include <nlohmann/json.hpp>

#include "device-key/errors.h"

namespace ostrel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The members that a request may hold besides its action, each missing,
// null or a string whatever the action.
struct Members {
  std::optional<std::string> key, message, attestationKey, credentialBlob, encryptedSecret,
      challenge;
};

// Absent and null both give nullopt, but an empty string is a value: {"key":null} gives nullopt
// and {"key":""} gives "".
std::optional<std::string> optionalString(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodingError(std::string(name) + " is not a string");
  return it->get<std::string>();
}

// Moves the string out and leaves the optional engaged, so a second call for the same member would
// return a moved-from string instead of throwing.
std::string required(std::optional<std::string>& member) {
  if (!member) throw RequestRefused();
  return std::move(*member);
}

// ordered_json keeps insertion order, so the order of the assignments in each put is the order of
// the members in the answer.
void put(ordered_json& object, const NoSecureHardware&) { object["secure"] = false; }

void put(ordered_json& object, const CreateResult& result) {
  object["secure"] = true;
  object["key"] = result.key;
  object["publicKey"] = result.publicKey;
}

void put(ordered_json& object, const SignResult& result) {
  object["publicKey"] = result.publicKey;
  object["signature"] = result.signature;
}

void put(ordered_json& object, const EnrollResult& result) {
  object["secure"] = true;
  object["attestationKey"] = result.attestationKey;
  object["attestationPublic"] = result.attestationPublic;
  object["endorsementKey"] = result.endorsementKey;
  if (result.endorsementCertificate)
    object["endorsementCertificate"] = *result.endorsementCertificate;
  if (!result.endorsementChain.empty()) object["endorsementChain"] = result.endorsementChain;
  object["manufacturer"] = result.manufacturer;
}

void put(ordered_json& object, const ActivateResult& result) {
  object["credential"] = result.credential;
}

void put(ordered_json& object, const CertifyResult& result) {
  object["attestation"] = result.attestation;
  object["signature"] = result.signature;
  object["keyPublic"] = result.keyPublic;
  object["publicKey"] = result.publicKey;
}

}  // namespace

Request decodeRequest(std::string_view text) {
  const json value = json::parse(text.begin(), text.end());
  if (!value.is_object()) throw DecodingError("request is not an object");

  const auto actionMember = value.find("action");
  if (actionMember == value.end() || !actionMember->is_string())
    throw DecodingError("action is missing or not a string");
  const auto& action = actionMember->get_ref<const std::string&>();

  // The types are checked before the action is compared, so {"action":"x","key":{}} raises
  // DecodingError, not RequestRefused.
  Members m{.key = optionalString(value, "key"),
            .message = optionalString(value, "message"),
            .attestationKey = optionalString(value, "attestationKey"),
            .credentialBlob = optionalString(value, "credentialBlob"),
            .encryptedSecret = optionalString(value, "encryptedSecret"),
            .challenge = optionalString(value, "challenge")};
  if (action == "create") return CreateRequest{};
  if (action == "sign") return SignRequest{.key = required(m.key), .message = required(m.message)};
  if (action == "enroll") return EnrollRequest{};
  if (action == "activate")
    return ActivateRequest{.attestationKey = required(m.attestationKey),
                           .credentialBlob = required(m.credentialBlob),
                           .encryptedSecret = required(m.encryptedSecret)};
  if (action == "certify")
    return CertifyRequest{.key = required(m.key),
                          .attestationKey = required(m.attestationKey),
                          .challenge = required(m.challenge)};
  throw RequestRefused();
}

std::string encodeResult(const Result& result) {
  ordered_json object = ordered_json::object();
  // The overload is chosen at compile time, so a type added to Result does not compile until it
  // has a put.
  std::visit([&](const auto& answer) { put(object, answer); }, result);
  // dump without arguments adds no white space, and throws if a string is not valid UTF-8.
  return object.dump();
}

}  // namespace ostrel
