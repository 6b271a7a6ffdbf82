#include "frame.h"
#include "no_key_store.h"

int main() {
  ostrel::NoKeyStore store;
  return ostrel::serveProcess(store);
}
