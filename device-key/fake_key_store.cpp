#include "device-key/fake_key_store.h"

#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <algorithm>

#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"

namespace ostrel {
namespace {

// The key file is the key's DER private-key encoding behind a tag, so that
// arbitrary bytes fail to load as they would on hardware.
constexpr std::string_view kTag = "fake-key:";

Bytes point(const EVP_PKEY* key) {
  Bytes x963(kX963Size);
  std::size_t length = 0;
  if (!EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, x963.data(),
                                       x963.size(), &length) ||
      length != kX963Size)
    throw KeyStoreError("cannot read public key");
  return x963;
}

Bytes keyFileOf(const EVP_PKEY* key) {
  const Bytes der = toDer(i2d_PrivateKey, key);
  Bytes data(kTag.begin(), kTag.end());
  data.insert(data.end(), der.begin(), der.end());
  return data;
}

EvpPkey keyOf(std::span<const std::uint8_t> keyFile) {
  const std::string_view data(reinterpret_cast<const char*>(keyFile.data()), keyFile.size());
  if (!data.starts_with(kTag)) throw KeyStoreError("not a key of this store");
  const auto* der = reinterpret_cast<const unsigned char*>(data.data() + kTag.size());
  const long length = static_cast<long>(data.size() - kTag.size());
  EvpPkey key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &der, length));
  if (!key || der != reinterpret_cast<const unsigned char*>(data.data() + data.size()))
    throw KeyStoreError("not a key of this store");
  return key;
}

Bytes signatureOf(EVP_PKEY* key, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
    throw KeyStoreError("signing failed");
  Bytes der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, message.data(), message.size()) != 1)
    throw KeyStoreError("signing failed");
  der.resize(length);
  return der;
}

}  // namespace

std::optional<CreatedKey> FakeKeyStore::create() {
  calls.push_back("create");
  if (failAvailable) throw KeyStoreError("fake hardware failed");
  if (!available) return std::nullopt;
  if (failCreate) throw KeyStoreError("key creation refused");
  for (;;) {
    EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) throw KeyStoreError("key generation failed");
    Bytes publicKey = point(key.get());
    if (isCompactRepresentable(publicKey))
      return CreatedKey{.keyFile = keyFileOf(key.get()), .publicKey = std::move(publicKey)};
  }
}

SignedMessage FakeKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                 std::span<const std::uint8_t> message) {
  calls.push_back("sign");
  lastKeyFile.assign(keyFile.begin(), keyFile.end());
  lastMessage.assign(message.begin(), message.end());
  if (!available) throw KeyStoreError("no secure hardware");
  EvpPkey key = keyOf(keyFile);
  if (failSign) throw KeyStoreError("signing refused");
  return SignedMessage{.publicKey = point(key.get()), .signature = signatureOf(key.get(), message)};
}

std::optional<Enrollment> FakeKeyStore::enroll() {
  calls.push_back("enroll");
  if (failAvailable) throw KeyStoreError("fake hardware failed");
  if (!available) return std::nullopt;
  if (failAttestation) throw KeyStoreError("enrollment refused");
  EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw KeyStoreError("key generation failed");
  return Enrollment{.attestationKey = keyFileOf(key.get()),
                    .attestationPublic = point(key.get()),
                    .endorsementKey = endorsementKey,
                    .endorsementCertificate = endorsementCertificate,
                    .endorsementChain = endorsementChain,
                    .manufacturer = manufacturer};
}

Bytes FakeKeyStore::activate(std::span<const std::uint8_t> attestationKey,
                             std::span<const std::uint8_t> credentialBlob,
                             std::span<const std::uint8_t> encryptedSecret) {
  calls.push_back("activate");
  lastAttestationKey.assign(attestationKey.begin(), attestationKey.end());
  lastCredentialBlob.assign(credentialBlob.begin(), credentialBlob.end());
  lastEncryptedSecret.assign(encryptedSecret.begin(), encryptedSecret.end());
  if (!available) throw KeyStoreError("no secure hardware");
  keyOf(attestationKey);
  if (failAttestation) throw KeyStoreError("activation refused");
  return credential;
}

Certification FakeKeyStore::certify(std::span<const std::uint8_t> keyFile,
                                    std::span<const std::uint8_t> attestationKey,
                                    std::span<const std::uint8_t> challenge) {
  calls.push_back("certify");
  lastKeyFile.assign(keyFile.begin(), keyFile.end());
  lastAttestationKey.assign(attestationKey.begin(), attestationKey.end());
  lastMessage.assign(challenge.begin(), challenge.end());
  if (!available) throw KeyStoreError("no secure hardware");
  const EvpPkey key = keyOf(keyFile);
  const EvpPkey ak = keyOf(attestationKey);
  if (failAttestation) throw KeyStoreError("certification refused");
  const std::string_view tag = "fake-attest:";
  Bytes attestation(tag.begin(), tag.end());
  attestation.insert(attestation.end(), challenge.begin(), challenge.end());
  const Bytes publicKey = point(key.get());
  attestation.insert(attestation.end(), publicKey.begin(), publicKey.end());
  Bytes signature = signatureOf(ak.get(), attestation);
  return Certification{.attestation = std::move(attestation),
                       .signature = std::move(signature),
                       .keyPublic = publicKey,
                       .publicKey = publicKey};
}

}  // namespace ostrel
