// The key store of the program: the TPM backend, loaded from its module on
// first use, so that a request refused before it reaches the key store costs
// no more than a bare process.
#pragma once

#include <string>

#include "key_store.h"

struct OstrelTpmModule;
struct OstrelTpmStore;

namespace ostrel {

class ModuleKeyStore final : public KeyStore {
 public:
  // `module` is the module's absolute path, fixed when the program is built;
  // `tcti` the one TPM connection it may use. Nothing is loaded yet.
  ModuleKeyStore(std::string module, std::string tcti);
  ~ModuleKeyStore() override;
  ModuleKeyStore(const ModuleKeyStore&) = delete;
  ModuleKeyStore& operator=(const ModuleKeyStore&) = delete;

  // Every call into the module runs with the privileged group (privilege.h),
  // and only those do. A module that cannot be loaded is a broken
  // installation, not a machine without a TPM: every method then throws
  // KeyStoreError.
  bool isAvailable() override;
  std::unique_ptr<SigningKey> createKey(bool compactRepresentable,
                                        const AccessControl& access) override;
  std::unique_ptr<SigningKey> loadKey(std::span<const std::uint8_t> dataRepresentation) override;

 private:
  OstrelTpmStore* store();

  std::string path_;
  std::string tcti_;
  void* handle_ = nullptr;
  const OstrelTpmModule* module_ = nullptr;
  OstrelTpmStore* store_ = nullptr;
};

}  // namespace ostrel
