// The TPM code's crypto over Nettle (tpm_crypto.h).
#include <nettle/sha2.h>

#include "device-key/modules/tpm/tpm_crypto.h"

namespace ostrel {

Bytes tpmDigest(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data) {
  Bytes out;
  const auto digest = [&](auto& context, auto init, auto update, auto finish, std::size_t size) {
    init(&context);
    update(&context, data.size(), data.data());
    out.resize(size);
    finish(&context, size, out.data());
  };
  if (alg == TPM2_ALG_SHA256) {
    sha256_ctx c;
    digest(c, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE);
  } else if (alg == TPM2_ALG_SHA384) {
    sha384_ctx c;
    digest(c, sha384_init, sha384_update, sha384_digest, SHA384_DIGEST_SIZE);
  } else if (alg == TPM2_ALG_SHA512) {
    sha512_ctx c;
    digest(c, sha512_init, sha512_update, sha512_digest, SHA512_DIGEST_SIZE);
  }
  return out;
}

}  // namespace ostrel
