#include "check/answers.h"

#include <nlohmann/json.hpp>

#include "device-key/base64.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"

namespace ostrel::check {
namespace {

using Json = nlohmann::json;

// `answer` as JSON; a discarded value when it is not one JSON value.
Json parsed(std::string_view answer) { return Json::parse(answer, nullptr, false); }

// The member `name` of `json` when it is a string; nullptr when `json` is
// not an object, has no such member or one of another type.
const std::string* textMember(const Json& json, const char* name) {
  const auto found = json.find(name);  // end() for anything but an object
  return found != json.end() ? found->get_ptr<const std::string*>() : nullptr;
}

// The member `name` of `json` as the bytes of its Base64, when it is a
// string of Base64 of at least one byte.
std::optional<Bytes> bytesMember(const Json& json, const char* name) {
  const std::string* text = textMember(json, name);
  auto bytes = text ? decodeBase64(*text) : std::nullopt;
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace

CreateAnswer readCreate(std::string_view answer) {
  const Json json = parsed(answer);
  if (json == Json{{"secure", false}}) return {.kind = CreateAnswer::Kind::noHardware};
  const auto secure = json.find("secure");
  const std::string* key = textMember(json, "key");
  const std::string* publicKey = textMember(json, "publicKey");
  if (json.size() != 3 || secure == json.end() || !secure->is_boolean() || !secure->get<bool>() ||
      !key || !publicKey)
    return {};
  const auto keyBytes = decodeBase64(*key);
  auto point = decodeBase64(*publicKey);
  if (!keyBytes || keyBytes->empty() || !point || point->size() != kX963Size) return {};
  try {
    publicKeyFromX963(*point);
  } catch (const KeyStoreError&) {
    return {};
  }
  return {.kind = CreateAnswer::Kind::key,
          .key = *key,
          .publicKey = *publicKey,
          .point = std::move(*point)};
}

bool signatureVerifies(std::string_view answer, const CreateAnswer& created,
                       std::span<const std::uint8_t> message) {
  const Json json = parsed(answer);
  const std::string* publicKey = textMember(json, "publicKey");
  const std::string* signature = textMember(json, "signature");
  if (json.size() != 2 || !publicKey || !signature || *publicKey != created.publicKey) return false;
  const auto der = decodeBase64(*signature);
  return der && verifySignature(created.point, message, *der);
}

EnrollAnswer readEnroll(std::string_view answer) {
  const Json json = parsed(answer);
  if (json == Json{{"secure", false}}) return {.kind = EnrollAnswer::Kind::noHardware};
  const auto secure = json.find("secure");
  auto endorsementKey = bytesMember(json, "endorsementKey");
  if (secure == json.end() || !secure->is_boolean() || !secure->get<bool>() ||
      !bytesMember(json, "attestationKey") || !bytesMember(json, "attestationPublic") ||
      !endorsementKey)
    return {};
  const std::string* manufacturer = textMember(json, "manufacturer");
  if (!manufacturer || manufacturer->empty()) return {};
  EnrollAnswer read{.kind = EnrollAnswer::Kind::keys,
                    .endorsementKey = std::move(*endorsementKey),
                    .manufacturer = *manufacturer};
  std::size_t members = 5;
  if (json.contains("endorsementCertificate")) {
    read.certificate = bytesMember(json, "endorsementCertificate");
    if (!read.certificate) return {};
    ++members;
  }
  if (const auto chain = json.find("endorsementChain"); chain != json.end()) {
    if (!chain->is_array() || chain->empty()) return {};
    for (const Json& entry : *chain) {
      auto der =
          entry.is_string() ? decodeBase64(entry.get_ref<const std::string&>()) : std::nullopt;
      if (!der || der->empty()) return {};
      read.chain.push_back(std::move(*der));
    }
    ++members;
  }
  if (json.size() != members) return {};
  return read;
}

}  // namespace ostrel::check
