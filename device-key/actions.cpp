#include "actions.h"

#include "base64.h"

namespace ostrel {
namespace {

Result create(KeyStore& store) {
  if (!store.isAvailable()) return Result{.secure = false};
  const AccessControl access{.protection = Accessibility::afterFirstUnlockThisDeviceOnly,
                             .flags = 0};
  const auto key = store.createKey(/*compactRepresentable=*/true, access);
  Result result{.secure = true};
  result.key = encodeBase64(key->dataRepresentation());
  result.publicKey = encodeBase64(key->publicKey());
  return result;
}

Bytes decodeOrRefuse(const std::string& text) {
  auto bytes = decodeBase64(text);
  if (!bytes) throw CoderInvalidValue();
  return std::move(*bytes);
}

Result sign(const Request& request, KeyStore& store) {
  if (!request.key || !request.message) throw CoderInvalidValue();
  const Bytes keyData = decodeOrRefuse(*request.key);
  const Bytes message = decodeOrRefuse(*request.message);
  const auto key = store.loadKey(keyData);
  const Bytes signature = key->signature(message);
  Result result;
  result.publicKey = encodeBase64(key->publicKey());
  result.signature = encodeBase64(signature);
  return result;
}

}  // namespace

Result run(const Request& request, KeyStore& store) {
  if (request.action == "create") return create(store);
  if (request.action == "sign") return sign(request, store);
  throw CoderInvalidValue();
}

}  // namespace ostrel
