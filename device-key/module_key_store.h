// The key store of the program: the TPM backend, loaded from its module on
// first use, so that a request refused before it reaches the key store costs
// no more than a bare process.
#pragma once

#include <string>

#include "device-key/contract/key_store.h"
#include "device-key/privilege.h"

struct OstrelTpmModule;

namespace ostrel {

class ModuleKeyStore final : public KeyStore {
 public:
  // `module` is the module's absolute path, fixed when the program is built;
  // `tcti` the one TPM connection it may use; `group` the run's privileged
  // group, which the store holds for its one call. Nothing is loaded yet.
  ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup group);

  // Each is one call into the module, the only one of the run: the group is
  // held for that call and given up for good after it, or at once when the
  // module cannot be loaded. That is a broken installation, not a machine
  // without a TPM: both then throw KeyStoreError. A second call throws too.
  std::optional<CreatedKey> create() override;
  SignedMessage sign(std::span<const std::uint8_t> keyFile,
                     std::span<const std::uint8_t> message) override;

 private:
  const OstrelTpmModule& module();
  // `call` on the module with the privileged group, which is given up for
  // good afterwards whatever happens; the call's status.
  template <class Call>
  int withGroup(Call call);

  std::string path_;
  std::string tcti_;
  PrivilegedGroup group_;
  void* handle_ = nullptr;  // never closed: see module()
  const OstrelTpmModule* module_ = nullptr;
};

}  // namespace ostrel
