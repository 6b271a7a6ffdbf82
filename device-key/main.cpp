#include <cstdlib>
#include <memory>
#include <utility>

#include "device-key/frame.h"
#include "device-key/module_key_store.h"
#include "device-key/privilege.h"

int main() {
  // Installed setgid, the helper takes nothing from whoever starts it: no
  // environment (the dynamic loader has already ignored its own variables),
  // and the privileged group only to open the TPM's device, which the key
  // store does before the request is read, giving the group up for good.
  auto group = ostrel::PrivilegedGroup::setAside();
  ::clearenv();
  return ostrel::serveProcess([&]() -> ostrel::OpenedKeyStore {
    auto store =
        std::make_unique<ostrel::ModuleKeyStore>(OSTREL_ATTESTATION_MODULE, OSTREL_TPM_TCTI, group);
    return {std::move(store), group.giveUp()};
  });
}
