#include "frame.h"
#include "tpm_key_store.h"

int main() {
  ostrel::TpmKeyStore store(OSTREL_TPM_TCTI);
  return ostrel::serveProcess(store);
}
