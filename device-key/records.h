// The request and result records of the device-key helper and their JSON
// mapping: one request type and one result type for each action, so that
// each holds exactly the members its action reads or answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

// The requests, one for each action, with the members that the action
// reads, each as the request wrote it (Base64 text, not yet decoded).
struct CreateRequest {
  bool operator==(const CreateRequest&) const = default;
};
struct SignRequest {
  std::string key;      // the key data that create answered
  std::string message;  // the message bytes
  bool operator==(const SignRequest&) const = default;
};
struct EnrollRequest {
  bool operator==(const EnrollRequest&) const = default;
};
struct ActivateRequest {
  std::string attestationKey;  // the key data that enroll answered
  std::string credentialBlob;
  std::string encryptedSecret;
  bool operator==(const ActivateRequest&) const = default;
};
struct CertifyRequest {
  std::string key;  // the device key's data
  std::string attestationKey;
  std::string challenge;
  bool operator==(const CertifyRequest&) const = default;
};

using Request =
    std::variant<CreateRequest, SignRequest, EnrollRequest, ActivateRequest, CertifyRequest>;

// The answers, one for each action, each Base64 but "secure" and enroll's
// "manufacturer". Each is
// written with its members in the order they are declared here; an absent
// member is left out, never written as null.

// "create" or "enroll" on a machine without secure hardware:
// {"secure":false}.
struct NoSecureHardware {
  bool operator==(const NoSecureHardware&) const = default;
};
// {"secure":true,"key":…,"publicKey":…}
struct CreateResult {
  std::string key;
  std::string publicKey;
  bool operator==(const CreateResult&) const = default;
};
// {"publicKey":…,"signature":…}: a signature after the key that made it.
struct SignResult {
  std::string publicKey;
  std::string signature;
  bool operator==(const SignResult&) const = default;
};
// {"secure":true,"attestationKey":…,"attestationPublic":…,
// "endorsementKey":…,"endorsementCertificate":…,"endorsementChain":[…],
// "manufacturer":"IBM"}: the chain an array, left out where it is empty;
// the maker text (not Base64), always there.
struct EnrollResult {
  std::string attestationKey;
  std::string attestationPublic;
  std::string endorsementKey;
  std::optional<std::string> endorsementCertificate = std::nullopt;
  std::vector<std::string> endorsementChain = {};
  std::string manufacturer = {};
  bool operator==(const EnrollResult&) const = default;
};
// {"credential":…}
struct ActivateResult {
  std::string credential;
  bool operator==(const ActivateResult&) const = default;
};
// {"attestation":…,"signature":…,"keyPublic":…,"publicKey":…}: a
// certification names the key after its signature.
struct CertifyResult {
  std::string attestation;
  std::string signature;
  std::string keyPublic;
  std::string publicKey;
  bool operator==(const CertifyResult&) const = default;
};

using Result = std::variant<NoSecureHardware, CreateResult, SignResult, EnrollResult,
                            ActivateResult, CertifyResult>;

// Parses `text` as one complete JSON text (RFC 8259, nothing but white space
// around the value) and maps it to the request of its action. The value must
// be an object; `action` a string; `key`, `message`, `attestationKey`,
// `credentialBlob`, `encryptedSecret` and `challenge` each missing, null
// (both: absent) or a string, whatever the action. Names match exactly;
// other members are ignored; of repeated members the last counts. Throws
// DecodingError where these fail, or the JSON reader's parse error; then
// RequestRefused for an action other than "create", "sign", "enroll",
// "activate" and "certify" (exactly), or a member that the action reads
// absent.
Request decodeRequest(std::string_view text);

// Writes `result` as one compact JSON object: its action's members, in its
// type's order.
std::string encodeResult(const Result& result);

}  // namespace ostrel
