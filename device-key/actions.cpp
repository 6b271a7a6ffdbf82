#include "device-key/actions.h"

#include "device-key/base64.h"
#include "device-key/errors.h"

namespace ostrel {
namespace {

Result create(KeyStore& store) {
  const auto key = store.create();
  if (!key) return Result{.secure = false};
  Result result{.secure = true};
  result.key = encodeBase64(key->keyFile);
  result.publicKey = encodeBase64(key->publicKey);
  return result;
}

Bytes decodeOrRefuse(const std::string& text) {
  auto bytes = decodeBase64(text);
  if (!bytes) throw RequestRefused();
  return std::move(*bytes);
}

Result sign(const Request& request, KeyStore& store) {
  if (!request.key || !request.message) throw RequestRefused();
  const Bytes keyFile = decodeOrRefuse(*request.key);
  const Bytes message = decodeOrRefuse(*request.message);
  const SignedMessage signed_ = store.sign(keyFile, message);
  Result result;
  result.publicKey = encodeBase64(signed_.publicKey);
  result.signature = encodeBase64(signed_.signature);
  return result;
}

Bytes memberOrRefuse(const std::optional<std::string>& member) {
  if (!member) throw RequestRefused();
  return decodeOrRefuse(*member);
}

Result enroll(KeyStore& store) {
  const auto enrollment = store.enroll();
  if (!enrollment) return Result{.secure = false};
  Result result{.secure = true};
  result.attestationKey = encodeBase64(enrollment->attestationKey);
  result.attestationPublic = encodeBase64(enrollment->attestationPublic);
  result.endorsementKey = encodeBase64(enrollment->endorsementKey);
  if (enrollment->endorsementCertificate)
    result.endorsementCertificate = encodeBase64(*enrollment->endorsementCertificate);
  return result;
}

Result activate(const Request& request, KeyStore& store) {
  const Bytes attestationKey = memberOrRefuse(request.attestationKey);
  const Bytes credentialBlob = memberOrRefuse(request.credentialBlob);
  const Bytes encryptedSecret = memberOrRefuse(request.encryptedSecret);
  Result result;
  result.credential = encodeBase64(store.activate(attestationKey, credentialBlob, encryptedSecret));
  return result;
}

Result certify(const Request& request, KeyStore& store) {
  const Bytes keyFile = memberOrRefuse(request.key);
  const Bytes attestationKey = memberOrRefuse(request.attestationKey);
  const Bytes challenge = memberOrRefuse(request.challenge);
  if (challenge.size() < kMinChallenge || challenge.size() > kMaxChallenge) throw RequestRefused();
  const Certification certified = store.certify(keyFile, attestationKey, challenge);
  Result result;
  result.attestation = encodeBase64(certified.attestation);
  result.signature = encodeBase64(certified.signature);
  result.keyPublic = encodeBase64(certified.keyPublic);
  result.publicKey = encodeBase64(certified.publicKey);
  return result;
}

}  // namespace

Result run(const Request& request, KeyStore& store) {
  if (request.action == "create") return create(store);
  if (request.action == "sign") return sign(request, store);
  if (request.action == "enroll") return enroll(store);
  if (request.action == "activate") return activate(request, store);
  if (request.action == "certify") return certify(request, store);
  throw RequestRefused();
}

}  // namespace ostrel
