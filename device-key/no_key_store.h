// The key store of a machine without secure hardware.
#pragma once

#include "key_store.h"

namespace ostrel {

class NoKeyStore final : public KeyStore {
 public:
  bool isAvailable() override { return false; }
  std::unique_ptr<SigningKey> createKey(bool, const AccessControl&) override {
    throw KeyStoreError("no secure hardware");
  }
  std::unique_ptr<SigningKey> loadKey(std::span<const std::uint8_t>) override {
    throw KeyStoreError("no secure hardware");
  }
};

}  // namespace ostrel
