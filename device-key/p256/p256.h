// P-256 and DER over OpenSSL, for the attestation module, the key store's fake and
// the check command. The signature checks over Nettle are signature.h's.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/p256/sizes.h"

namespace ostrel {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// The DER that OpenSSL's `i2d` function writes for `value`, in a buffer of
// our own. Throws KeyStoreError when it writes none.
template <class T>
Bytes toDer(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* der = nullptr;
  const int length = i2d(value, &der);
  if (length <= 0) throw KeyStoreError("cannot encode DER");
  Bytes bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

// The OpenSSL public key for an X9.63 point; throws KeyStoreError when it is
// not a point on P-256.
EvpPkey publicKeyFromX963(std::span<const std::uint8_t> x963);

}  // namespace ostrel
