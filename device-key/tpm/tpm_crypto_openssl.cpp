// The TPM code's crypto over OpenSSL (tpm_crypto.h), for the TPM module.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <memory>

#include "device-key/tpm/key_file_asn1.h"
#include "device-key/tpm/tpm_crypto.h"

namespace ostrel {

Bytes tpmDigest(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data) {
  const EVP_MD* md = alg == TPM2_ALG_SHA256   ? EVP_sha256()
                     : alg == TPM2_ALG_SHA384 ? EVP_sha384()
                     : alg == TPM2_ALG_SHA512 ? EVP_sha512()
                                              : nullptr;
  if (!md) return {};
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
    throw KeyStoreError("cannot digest");
  out.resize(size);
  return out;
}

namespace {

struct KeyFileFree {
  void operator()(TPM_KEY_FILE* file) const { TPM_KEY_FILE_free(file); }
};

Bytes contentOf(const ASN1_STRING* s) {
  const unsigned char* data = ASN1_STRING_get0_data(s);
  return Bytes(data, data + ASN1_STRING_length(s));
}

}  // namespace

// OpenSSL's ASN.1 reader takes some encodings that DER does not (an
// indefinite length, for one); readKeyFile refuses those. It keeps a
// BOOLEAN's content octet as it was, and -1 for one that is absent.
std::optional<KeyFileFields> keyFileFields(std::span<const std::uint8_t> data) {
  const unsigned char* in = data.data();
  const std::unique_ptr<TPM_KEY_FILE, KeyFileFree> file(
      d2i_TPM_KEY_FILE(nullptr, &in, static_cast<long>(data.size())));
  if (!file || in != data.data() + data.size()) return std::nullopt;
  const unsigned char* type = OBJ_get0_data(file->type);
  return KeyFileFields{.type = Bytes(type, type + OBJ_length(file->type)),
                       .emptyAuth = file->emptyAuth < 0
                                        ? std::nullopt
                                        : std::optional(static_cast<std::uint8_t>(file->emptyAuth)),
                       .parent = contentOf(file->parent),
                       .pubkey = contentOf(file->pubkey),
                       .privkey = contentOf(file->privkey)};
}

}  // namespace ostrel
