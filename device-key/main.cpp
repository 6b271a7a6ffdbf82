#include <cstdlib>
#include <utility>

#include "device-key/frame.h"
#include "device-key/module_key_store.h"
#include "device-key/privilege.h"

int main() {
  // Installed setgid, the helper takes nothing from whoever starts it: no
  // environment (the dynamic loader has already ignored its own variables),
  // and the privileged group only while it talks to the TPM.
  auto group = ostrel::PrivilegedGroup::setAside();
  ::clearenv();
  ostrel::ModuleKeyStore store(OSTREL_TPM_MODULE, OSTREL_TPM_TCTI, std::move(group));
  return ostrel::serveProcess(store);
}
