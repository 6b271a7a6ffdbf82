#include "device-key/actions.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "device-key/base64.h"
#include "device-key/errors.h"

namespace ostrel {
namespace {

Bytes decodeOrRefuse(const std::string& text) {
  auto bytes = decodeBase64(text);
  if (!bytes) throw RequestRefused();
  return std::move(*bytes);
}

Result carryOut(const CreateRequest&, KeyStore& store) {
  const auto key = store.create();
  // An empty answer means that there is no hardware and becomes a result of its own; a failure is
  // an exception and passes by this line.
  if (!key) return NoSecureHardware{};
  return CreateResult{.key = encodeBase64(key->keyFile), .publicKey = encodeBase64(key->publicKey)};
}

Result carryOut(const SignRequest& request, KeyStore& store) {
  const Bytes keyFile = decodeOrRefuse(request.key);
  const Bytes message = decodeOrRefuse(request.message);
  const SignedMessage signed_ = store.sign(keyFile, message);
  return SignResult{.publicKey = encodeBase64(signed_.publicKey),
                    .signature = encodeBase64(signed_.signature)};
}

Result carryOut(const EnrollRequest&, KeyStore& store) {
  const auto enrollment = store.enroll();
  if (!enrollment) return NoSecureHardware{};
  EnrollResult result{.attestationKey = encodeBase64(enrollment->attestationKey),
                      .attestationPublic = encodeBase64(enrollment->attestationPublic),
                      .endorsementKey = encodeBase64(enrollment->endorsementKey)};
  if (enrollment->endorsementCertificate)
    result.endorsementCertificate = encodeBase64(*enrollment->endorsementCertificate);
  for (const Bytes& certificate : enrollment->endorsementChain)
    result.endorsementChain.push_back(encodeBase64(certificate));
  result.manufacturer = manufacturerText(enrollment->manufacturer);
  return result;
}

Result carryOut(const ActivateRequest& request, KeyStore& store) {
  const Bytes attestationKey = decodeOrRefuse(request.attestationKey);
  const Bytes credentialBlob = decodeOrRefuse(request.credentialBlob);
  const Bytes encryptedSecret = decodeOrRefuse(request.encryptedSecret);
  return ActivateResult{
      .credential = encodeBase64(store.activate(attestationKey, credentialBlob, encryptedSecret))};
}

Result carryOut(const CertifyRequest& request, KeyStore& store) {
  const Bytes keyFile = decodeOrRefuse(request.key);
  const Bytes attestationKey = decodeOrRefuse(request.attestationKey);
  const Bytes challenge = decodeOrRefuse(request.challenge);
  // Measured after decoding, so the bounds count bytes, not characters: 16 bytes arrive as 24
  // characters of Base64. Both bounds are themselves accepted.
  if (challenge.size() < kMinChallenge || challenge.size() > kMaxChallenge) throw RequestRefused();
  const Certification certified = store.certify(keyFile, attestationKey, challenge);
  return CertifyResult{.attestation = encodeBase64(certified.attestation),
                       .signature = encodeBase64(certified.signature),
                       .keyPublic = encodeBase64(certified.keyPublic),
                       .publicKey = encodeBase64(certified.publicKey)};
}

}  // namespace

std::string manufacturerText(std::uint32_t id) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((id >> shift) & 0xff);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  if (!text.empty() && std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f; }))
    return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex = "id:";
  for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(id >> shift) & 0xf];
  return hex;
}

// The overload is chosen at compile time for each alternative, so a new kind of request needs its
// own carryOut before this compiles.
Result run(const Request& request, KeyStore& store) {
  return std::visit([&](const auto& action) { return carryOut(action, store); }, request);
}

}  // namespace ostrel
