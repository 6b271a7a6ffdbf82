// What the TPM code on both modules asks of a crypto library: the digests
// of TPM names.
//
// There are two implementations of this header, and each module, program
// or test links exactly one of them (CMakeLists.txt):
// - tpm_crypto_nettle.cpp, for the signing module, which links no OpenSSL,
//   and for every program that holds both paths in one process;
// - tpm_crypto_openssl.cpp, for the attestation module, which has OpenSSL already
//   for the EK's certificates, so that enroll and activate load no Nettle.
// tpm_crypto_test holds both to the same cases.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <span>

#include "device-key/contract/key_store.h"

namespace ostrel {

// The digest of `data` by `alg`: SHA-256, SHA-384 or SHA-512. Empty for
// any other algorithm.
Bytes tpmDigest(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data);

}  // namespace ostrel
