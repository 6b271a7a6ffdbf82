// The request and result records of the device-key helper and their JSON
// mapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The members of a request that only the attestation actions read, each
// Base64.
struct AttestationMembers {
  std::optional<std::string> attestationKey = std::nullopt;   // "activate", "certify"
  std::optional<std::string> credentialBlob = std::nullopt;   // "activate"
  std::optional<std::string> encryptedSecret = std::nullopt;  // "activate"
  std::optional<std::string> challenge = std::nullopt;        // "certify"
};

// What the host application asks for. Fields are fixed once made.
struct Request {
  Request(std::string action, std::optional<std::string> key, std::optional<std::string> message,
          AttestationMembers attestation = {})
      : action(std::move(action)),
        key(std::move(key)),
        message(std::move(message)),
        attestationKey(std::move(attestation.attestationKey)),
        credentialBlob(std::move(attestation.credentialBlob)),
        encryptedSecret(std::move(attestation.encryptedSecret)),
        challenge(std::move(attestation.challenge)) {}

  const std::string action;
  const std::optional<std::string> key;      // Base64 key data, for "sign" and "certify"
  const std::optional<std::string> message;  // Base64 message bytes, for "sign"
  const std::optional<std::string> attestationKey;
  const std::optional<std::string> credentialBlob;
  const std::optional<std::string> encryptedSecret;
  const std::optional<std::string> challenge;
};

// What the helper answers. Every field starts absent; an absent field is left
// out of the JSON object, never written as null. Construct with designated
// initialisers: Result{}, Result{.secure = false}.
struct Result {
  std::optional<bool> secure = std::nullopt;
  std::optional<std::string> key = std::nullopt;
  std::optional<std::string> publicKey = std::nullopt;
  std::optional<std::string> signature = std::nullopt;
  std::optional<std::string> attestationKey = std::nullopt;
  std::optional<std::string> attestationPublic = std::nullopt;
  std::optional<std::string> endorsementKey = std::nullopt;
  std::optional<std::string> endorsementCertificate = std::nullopt;
  std::optional<std::string> credential = std::nullopt;
  std::optional<std::string> attestation = std::nullopt;
  std::optional<std::string> keyPublic = std::nullopt;

  bool operator==(const Result&) const = default;
};

// Parses `text` as one complete JSON text (RFC 8259, nothing but white space
// around the value) and maps it to a Request: the value must be an object;
// `action` a string; `key`, `message`, `attestationKey`, `credentialBlob`,
// `encryptedSecret` and `challenge` each missing, null (both: absent) or a
// string. Names match exactly; other members are ignored; of repeated members
// the last counts. Throws DecodingError, or the JSON reader's parse error.
Request decodeRequest(std::string_view text);

// Writes `result` as one compact JSON object holding only its present
// fields, in the order of each action's answer: "create" secure, key,
// publicKey; "sign" publicKey, signature; "enroll" secure, attestationKey,
// attestationPublic, endorsementKey, endorsementCertificate; "activate"
// credential; "certify" attestation, signature, keyPublic, publicKey.
std::string encodeResult(const Result& result);

}  // namespace ostrel
