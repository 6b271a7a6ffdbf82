#include "device-key/tpm/key_file.h"

#include <openssl/objects.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <memory>

#include "device-key/p256/p256.h"
#include "device-key/tpm/key_file_asn1.h"
#include "device-key/tpm/tpm_templates.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

constexpr TPM2_HANDLE kOwnerParent = TPM2_RH_OWNER;  // 0x40000001
constexpr const char* kLoadableKeyOid = "2.23.133.10.1.3";

// The bytes of an OCTET STRING of the key file.
std::span<const std::uint8_t> bytesOf(const ASN1_OCTET_STRING* in) {
  return {ASN1_STRING_get0_data(in), static_cast<size_t>(ASN1_STRING_length(in))};
}

struct KeyFileFree {
  void operator()(TPM_KEY_FILE* f) const { TPM_KEY_FILE_free(f); }
};
using KeyFile = std::unique_ptr<TPM_KEY_FILE, KeyFileFree>;

}  // namespace

Bytes publicPoint(const TPMT_PUBLIC& area) {
  const auto& point = area.unique.ecc;
  return x963Point({point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
}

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

KeyParts readKeyFile(std::span<const std::uint8_t> data, KeyKind kind) {
  const unsigned char* p = data.data();
  KeyFile file(d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(data.size())));
  if (!file || p != data.data() + data.size()) throw KeyStoreError("not a key file");
  char oid[32];
  std::uint64_t parent = 0;
  if (OBJ_obj2txt(oid, sizeof oid, file->type, 1) <= 0 || std::strcmp(oid, kLoadableKeyOid) != 0 ||
      file->emptyAuth <= 0 || !ASN1_INTEGER_get_uint64(&parent, file->parent) ||
      parent != kOwnerParent)
    throw KeyStoreError("not a loadable key with empty authorisation under the owner parent");

  KeyParts parts{
      unmarshalWhole(bytesOf(file->pubkey), Tss2_MU_TPM2B_PUBLIC_Unmarshal, "malformed key file"),
      unmarshalWhole(bytesOf(file->privkey), Tss2_MU_TPM2B_PRIVATE_Unmarshal,
                     "malformed key file")};
  const TPMT_PUBLIC& area = parts.pub.publicArea;
  if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      !(area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT))
    throw KeyStoreError("not a P-256 signing key");
  const bool restricted = (area.objectAttributes & TPMA_OBJECT_RESTRICTED) != 0;
  if (kind == KeyKind::signing && restricted) throw KeyStoreError("not a device key");
  if (kind == KeyKind::attestation) {
    const TPMT_PUBLIC templ = attestationKeyTemplate().publicArea;
    const auto& scheme = area.parameters.eccDetail.scheme;
    if (area.objectAttributes != templ.objectAttributes || area.nameAlg != templ.nameAlg ||
        scheme.scheme != TPM2_ALG_ECDSA || scheme.details.ecdsa.hashAlg != TPM2_ALG_SHA256)
      throw KeyStoreError("not an attestation key");
  }
  return parts;
}

}  // namespace ostrel
