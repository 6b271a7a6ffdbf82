// An in-memory key store for tests: software P-256 keys (OpenSSL) that stand
// in for secure hardware, and a record of every call made of it.
#pragma once

#include <string>
#include <vector>

#include "key_store.h"

namespace ostrel {

class FakeKeyStore final : public KeyStore {
 public:
  // Settings a test may change.
  bool available = true;
  bool failAvailable = false;  // isAvailable throws: hardware there but failing
  bool failCreate = false;
  bool failSign = false;

  // Every call, in order: "isAvailable", "createKey", "loadKey", "signature",
  // "dataRepresentation", "publicKey".
  std::vector<std::string> calls;
  // Arguments of the last createKey and loadKey, and the last message signed.
  bool lastCompactRepresentable = false;
  AccessControl lastAccess{};
  Bytes lastLoaded;
  Bytes lastMessage;

  bool isAvailable() override;
  std::unique_ptr<SigningKey> createKey(bool compactRepresentable,
                                        const AccessControl& access) override;
  std::unique_ptr<SigningKey> loadKey(std::span<const std::uint8_t> dataRepresentation) override;
};

}  // namespace ostrel
