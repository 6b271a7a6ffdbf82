#include <openssl/objects.h>
#include <tss2/tss2_mu.h>

#include <memory>

#include "device-key/p256/p256.h"
#include "device-key/tpm/key_file.h"
#include "device-key/tpm/key_file_asn1.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

constexpr TPM2_HANDLE kOwnerParent = TPM2_RH_OWNER;  // 0x40000001
constexpr const char* kLoadableKeyOid = "2.23.133.10.1.3";

struct KeyFileFree {
  void operator()(TPM_KEY_FILE* f) const { TPM_KEY_FILE_free(f); }
};
using KeyFile = std::unique_ptr<TPM_KEY_FILE, KeyFileFree>;

}  // namespace

Bytes writeKeyFile(const KeyParts& parts) {
  KeyFile file(TPM_KEY_FILE_new());
  if (!file) throw KeyStoreError("out of memory");
  // TPM2B_PUBLIC and TPM2B_PRIVATE with their size prefixes, as the key
  // file holds them.
  const Bytes pubBytes = marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal);
  const Bytes privBytes = marshalled(parts.priv, Tss2_MU_TPM2B_PRIVATE_Marshal);
  if (pubBytes.empty() || privBytes.empty()) throw KeyStoreError("key parts do not marshal");
  ASN1_OBJECT_free(file->type);
  file->type = OBJ_txt2obj(kLoadableKeyOid, 1);
  file->emptyAuth = 0xff;
  if (!file->type || !ASN1_INTEGER_set_uint64(file->parent, kOwnerParent) ||
      !ASN1_OCTET_STRING_set(file->pubkey, pubBytes.data(), static_cast<int>(pubBytes.size())) ||
      !ASN1_OCTET_STRING_set(file->privkey, privBytes.data(), static_cast<int>(privBytes.size())))
    throw KeyStoreError("out of memory");
  return toDer(i2d_TPM_KEY_FILE, file.get());
}

}  // namespace ostrel
