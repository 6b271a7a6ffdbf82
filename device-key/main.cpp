#include "frame.h"
#include "module_key_store.h"

int main() {
  ostrel::ModuleKeyStore store(OSTREL_TPM_MODULE, OSTREL_TPM_TCTI);
  return ostrel::serveProcess(store);
}
