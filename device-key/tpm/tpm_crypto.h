// The two things that the TPM code on both modules asks of a crypto
// library: the digests of TPM names, and the fields of a key file's DER.
//
// There are two implementations of this header, and each module, program
// or test links exactly one of them (CMakeLists.txt):
// - tpm_crypto_nettle.cpp, for the signing module, which links no OpenSSL,
//   and for every program that holds both paths in one process;
// - tpm_crypto_openssl.cpp, for the TPM module, which has OpenSSL already
//   for the EK's certificates, so that enroll and activate load no Nettle.
// key_file_test holds both to the same cases.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <optional>
#include <span>

#include "device-key/contract/key_store.h"

namespace ostrel {

// The digest of `data` by `alg`: SHA-256, SHA-384 or SHA-512. Empty for
// any other algorithm.
Bytes tpmDigest(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data);

// The fields of a key file in the form that the key store writes
// (key_file.h), each field's content octets.
struct KeyFileFields {
  Bytes type;  // the OBJECT IDENTIFIER
  // [0] EXPLICIT BOOLEAN: its content octet, any non-zero one TRUE (the
  // tpm2 OpenSSL provider writes 0x01); empty when absent.
  std::optional<std::uint8_t> emptyAuth;
  Bytes parent;   // the INTEGER: the parent's handle
  Bytes pubkey;   // OCTET STRING: TPM2B_PUBLIC with its size prefix
  Bytes privkey;  // OCTET STRING: TPM2B_PRIVATE with its size prefix
};

// The fields of `data` when it is one ASN.1 TPMKey of that form, without
// its optional policy and secret, and nothing after it; empty otherwise.
// Either implementation may accept encodings that are not the one DER
// form: readKeyFile then holds the file to the bytes it writes itself.
std::optional<KeyFileFields> keyFileFields(std::span<const std::uint8_t> data);

}  // namespace ostrel
