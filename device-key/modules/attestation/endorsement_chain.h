// The certificates of the EK certificate's issuers that the TPM keeps in
// the TCG's range of NV indices for them (kChainFirst to kChainLast), for a
// server to build the path from the EK certificate to its maker's root:
// some makers keep several concatenated in one index, padded after the
// last, others one in each.
#pragma once

#include <cstddef>
#include <vector>

#include "device-key/contract/key_store.h"
#include "device-key/modules/attestation/endorsement_key.h"
#include "device-key/modules/attestation/tpm_esys.h"

namespace ostrel {

// The largest index of the range that the key store reads, and the most
// certificates and bytes of them that it answers.
inline constexpr std::size_t kMaxChainIndex = 8192;
inline constexpr std::size_t kMaxChainCertificates = 8;
inline constexpr std::size_t kMaxChainBytes = 12288;

// The certificates, DER, of the indices of `ek`'s chain range, in index
// order and in each as it holds them, split by their own DER lengths
// (certificatesIn); none where the range is empty. Each index is read as
// the EK certificate's is (readNv, under `ek`'s audit session). Throws
// KeyStoreError, also when an index is past kMaxChainIndex, holds what is
// not certificates, or the whole is past kMaxChainCertificates or
// kMaxChainBytes.
std::vector<Bytes> readEndorsementChain(TpmEsys& connection, const EndorsementKey& ek);

}  // namespace ostrel
