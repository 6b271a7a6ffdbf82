// Fuzz target: the `key` of a "sign" request as the TPM backend reads it
// before any TPM command: the key file's DER, its field checks and the
// unmarshalling of both parts. Whatever it accepts must write back to a key
// file that reads as the same parts.
#include <cstdlib>

#include "device-key/tpm/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::KeyParts parts{};
  try {
    parts = ostrel::readKeyFile({data, size});
  } catch (const ostrel::KeyStoreError&) {
    return 0;
  }
  const ostrel::Bytes written = ostrel::writeKeyFile(parts);
  if (ostrel::writeKeyFile(ostrel::readKeyFile(written)) != written) std::abort();
  return 0;
}
