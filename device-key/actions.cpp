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

}  // namespace

Result run(const Request& request, KeyStore& store) {
  if (request.action == "create") return create(store);
  if (request.action == "sign") return sign(request, store);
  throw RequestRefused();
}

}  // namespace ostrel
