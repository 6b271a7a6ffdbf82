// Fuzz target: the `key` of a "sign" request as the TPM backend reads it
// before any TPM command: the key file's DER, its field checks and the
// unmarshalling of both parts. Whatever it accepts must be the very key file
// that its parts write, but for a TRUE of another non-zero octet, and must
// be a key file to OpenSSL's ASN.1 reader too, with the same two parts: the
// reader takes less than that one (the writer's one DER form alone), never
// more.
#include <cstdlib>
#include <cstring>

#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "testing/key_file_asn1.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::KeyParts parts{};
  try {
    parts = ostrel::readKeyFile({data, size});
  } catch (const ostrel::KeyStoreError&) {
    return 0;
  }
  const ostrel::Bytes written = ostrel::writeKeyFile(parts);
  if (written.size() != size) std::abort();
  std::size_t differing = 0;
  for (std::size_t i = 0; i < size; ++i)
    if (written[i] != data[i] && (++differing > 1 || written[i] != 0xff || data[i] == 0))
      std::abort();

  const unsigned char* p = data;
  TPM_KEY_FILE* file = d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(size));
  if (!file || p != data + size) std::abort();
  const auto same = [](const ASN1_OCTET_STRING* s, const ostrel::Bytes& bytes) {
    return static_cast<std::size_t>(ASN1_STRING_length(s)) == bytes.size() &&
           std::memcmp(ASN1_STRING_get0_data(s), bytes.data(), bytes.size()) == 0;
  };
  if (!same(file->pubkey, ostrel::marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal)) ||
      !same(file->privkey, ostrel::marshalled(parts.priv, Tss2_MU_TPM2B_PRIVATE_Marshal)) ||
      file->emptyAuth <= 0)
    std::abort();
  TPM_KEY_FILE_free(file);
  return 0;
}
