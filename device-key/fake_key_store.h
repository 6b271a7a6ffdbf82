// An in-memory key store for tests: software P-256 keys (OpenSSL) that stand
// in for secure hardware, and a record of every call made of it.
#pragma once

#include <string>
#include <vector>

#include "device-key/contract/key_store.h"

namespace ostrel {

class FakeKeyStore final : public KeyStore {
 public:
  // Settings a test may change.
  bool available = true;       // false: no secure hardware (create answers none)
  bool failAvailable = false;  // hardware there but failing: create throws
  bool failCreate = false;
  bool failSign = false;

  // Every call, in order: "create", "sign".
  std::vector<std::string> calls;
  // The arguments of the last sign.
  Bytes lastKeyFile;
  Bytes lastMessage;

  std::optional<CreatedKey> create() override;
  SignedMessage sign(std::span<const std::uint8_t> keyFile,
                     std::span<const std::uint8_t> message) override;
};

}  // namespace ostrel
