#include "fake_key_store.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>

#include "p256.h"

namespace ostrel {
namespace {

// The data representation is the key's DER private-key encoding behind a tag,
// so that arbitrary bytes fail to load as they would on hardware.
constexpr std::string_view kTag = "fake-key:";

class FakeKey final : public SigningKey {
 public:
  FakeKey(FakeKeyStore& store, EvpPkey key) : store_(store), key_(std::move(key)) {}

  Bytes dataRepresentation() const override {
    store_.calls.push_back("dataRepresentation");
    const Bytes der = toDer(i2d_PrivateKey, key_.get());
    Bytes data(kTag.size() + der.size());
    std::copy(kTag.begin(), kTag.end(), data.begin());
    std::copy(der.begin(), der.end(), data.begin() + static_cast<std::ptrdiff_t>(kTag.size()));
    return data;
  }

  Bytes publicKey() const override {
    store_.calls.push_back("publicKey");
    return point(key_.get());
  }

  Bytes signature(std::span<const std::uint8_t> message) override {
    store_.calls.push_back("signature");
    store_.lastMessage.assign(message.begin(), message.end());
    if (store_.failSign) throw KeyStoreError("signing refused");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
      throw KeyStoreError("signing failed");
    Bytes der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1)
      throw KeyStoreError("signing failed");
    der.resize(length);
    return der;
  }

  static Bytes point(const EVP_PKEY* key) {
    Bytes x963(kX963Size);
    std::size_t length = 0;
    if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, x963.data(),
                                         x963.size(), &length) ||
        length != kX963Size)
      throw KeyStoreError("cannot read public key");
    return x963;
  }

 private:
  FakeKeyStore& store_;
  EvpPkey key_;
};

}  // namespace

bool FakeKeyStore::isAvailable() {
  calls.push_back("isAvailable");
  if (failAvailable) throw KeyStoreError("fake hardware failed");
  return available;
}

std::unique_ptr<SigningKey> FakeKeyStore::createKey(bool compactRepresentable,
                                                    const AccessControl& access) {
  calls.push_back("createKey");
  lastCompactRepresentable = compactRepresentable;
  lastAccess = access;
  if (failCreate) throw KeyStoreError("key creation refused");
  for (;;) {
    EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw KeyStoreError("key generation failed");
    if (!compactRepresentable || isCompactRepresentable(FakeKey::point(key.get())))
      return std::make_unique<FakeKey>(*this, std::move(key));
  }
}

std::unique_ptr<SigningKey> FakeKeyStore::loadKey(std::span<const std::uint8_t> dataRepresentation) {
  calls.push_back("loadKey");
  lastLoaded.assign(dataRepresentation.begin(), dataRepresentation.end());
  const std::string_view data(reinterpret_cast<const char*>(dataRepresentation.data()),
                              dataRepresentation.size());
  if (!available || !data.starts_with(kTag)) throw KeyStoreError("not a key of this store");
  const auto* der = reinterpret_cast<const unsigned char*>(data.data() + kTag.size());
  const long length = static_cast<long>(data.size() - kTag.size());
  EvpPkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &der, length));
  if (!key || der != reinterpret_cast<const unsigned char*>(data.data() + data.size()))
    throw KeyStoreError("not a key of this store");
  return std::make_unique<FakeKey>(*this, std::move(key));
}

}  // namespace ostrel
