// The X.509 certificates that a TPM keeps in NV, in DER: that of its
// endorsement key, whose key must be the EK's, and its issuers'.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "device-key/contract/key_store.h"

namespace ostrel {

// Keeps OpenSSL independent of the environment for the life of the
// process, whatever the environment holds: it loads OPENSSL_CONF (which may
// load providers) on first use. OpenSSL's tables of every legacy cipher and
// digest name, and of its error strings, are left out too: the providers
// that the key store fetches from know their algorithms without them, and
// building them costs more than a millisecond of every run. Whatever uses
// OpenSSL in the key store calls it first, beside silenceTss().
void silenceOpenSsl();

// The largest certificate that the key store reads.
inline constexpr std::size_t kMaxCertificate = 4096;

// The length of the DER certificate at the start of `bytes`, which is the
// content of an NV index: a certificate followed by what padding its maker
// left. Throws KeyStoreError when it is not a whole certificate.
std::size_t certificateLength(std::span<const std::uint8_t> bytes);

// The DER certificates one after another at the start of `bytes`, each
// split off by its own DER length, and then nothing but padding (bytes 0xFF
// or 0x00, or none): the content of an NV index that holds a chain of
// certificates. None where it is all padding. Throws KeyStoreError when a
// part is neither a whole certificate nor padding.
std::vector<Bytes> certificatesIn(std::span<const std::uint8_t> bytes);

// The key of a DER certificate as the unique field of an object of the
// template `templ`: the RSA modulus of templ's size (with the exponent
// 65537), or the P-256 point. Throws KeyStoreError when the certificate does
// not parse or its key is of another kind or size.
TPMU_PUBLIC_ID certificateKey(std::span<const std::uint8_t> der, const TPMT_PUBLIC& templ);

}  // namespace ostrel
