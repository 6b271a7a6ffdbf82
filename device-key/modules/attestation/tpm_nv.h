// Reading the TPM's NV indices, where its maker keeps the certificates of
// its endorsement key. Each response comes under the audit session that the
// caller gives (tpm_session.h): nothing else could tell a certificate
// changed on the way, or a list without its index, from the TPM's.
#pragma once

#include <tss2/tss2_esys.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device-key/contract/key_store.h"
#include "device-key/modules/attestation/tpm_esys.h"

namespace ostrel {

// The part of NV that one NV_Read asks for: within the smallest
// TPM_PT_NV_BUFFER_MAX of the TPMs that we know (768).
inline constexpr std::uint16_t kNvReadChunk = 768;

// The NV indices that the TPM has from `first` to `last`, in order: one
// GetCapability, and another from where it stopped only where the TPM
// says that it listed only part of them (kNvListings at most). Throws
// KeyStoreError.
std::vector<TPM2_HANDLE> nvIndices(TpmEsys& connection, ESYS_TR audit, TPM2_HANDLE first,
                                   TPM2_HANDLE last);
inline constexpr int kNvListings = 4;

// The NV index `index`, read whole: ESYS's NV_ReadPublic for its object,
// ours under the audit session for its size and attributes, and an NV_Read
// for each kNvReadChunk. (A name that ESYS took from a changed response
// fails the audited commands that name the index.) The index authorises the reads with its (empty)
// authorisation value, or the owner where only the owner may read it.
// Empty where the index is of no size or has not been written. Throws
// KeyStoreError, also when it is larger than `maxSize`.
Bytes readNv(TpmEsys& connection, TPM2_HANDLE index, ESYS_TR audit, std::size_t maxSize);

}  // namespace ostrel
