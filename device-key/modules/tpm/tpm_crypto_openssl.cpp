// The TPM code's crypto over OpenSSL (tpm_crypto.h), for the attestation module.
#include <openssl/evp.h>

#include "device-key/modules/tpm/tpm_crypto.h"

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

}  // namespace ostrel
