// The helper's answers as the check reads them: each shape that the
// protocol gives, and anything else, of whatever type, members or bytes, as
// an answer that is not the protocol's. Reading never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device-key/contract/key_store.h"

namespace ostrel::check {

// A "create" answer: {"secure":false}, or {"secure":true,"key":…,"publicKey":…}
// with Base64 of a key and of a point on P-256, and no other member.
struct CreateAnswer {
  enum class Kind { noHardware, key, broken } kind = Kind::broken;
  std::string key{};        // as the helper gave it, for "sign"
  std::string publicKey{};  // as the helper gave it
  Bytes point{};            // its 65-byte X9.63 point
};
CreateAnswer readCreate(std::string_view answer);

// Whether `answer` is a "sign" answer, {"publicKey":…,"signature":…} and no
// other member, with the publicKey of `created` and a signature by its
// point over `message`.
bool signatureVerifies(std::string_view answer, const CreateAnswer& created,
                       std::span<const std::uint8_t> message);

// An "enroll" answer: {"secure":false}, or {"secure":true,
// "attestationKey":…,"attestationPublic":…,"endorsementKey":…,
// "manufacturer":…} with "endorsementCertificate" where the TPM holds one
// and "endorsementChain" (an array, not empty) where it holds certificates
// of its chain, each Base64 of bytes but the maker's text (not empty), and
// no other member.
struct EnrollAnswer {
  enum class Kind { noHardware, keys, broken } kind = Kind::broken;
  Bytes endorsementKey{};              // TPMT_PUBLIC
  std::optional<Bytes> certificate{};  // DER
  std::vector<Bytes> chain{};          // DER each, in the TPM's order
  std::string manufacturer{};          // "IBM", as the TPM names its maker
};
EnrollAnswer readEnroll(std::string_view answer);

}  // namespace ostrel::check
