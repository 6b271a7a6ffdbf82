#include "device-key/modules/attestation/endorsement_chain.h"

#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/tpm_nv.h"

namespace ostrel {

std::vector<Bytes> readEndorsementChain(TpmEsys& connection, const EndorsementKey& ek) {
  std::vector<Bytes> chain;
  std::size_t bytes = 0;
  for (const TPM2_HANDLE index : ek.chainIndices()) {
    for (Bytes& certificate :
         certificatesIn(readNv(connection, index, ek.audit(), kMaxChainIndex))) {
      bytes += certificate.size();
      chain.push_back(std::move(certificate));
    }
    if (chain.size() > kMaxChainCertificates || bytes > kMaxChainBytes)
      throw KeyStoreError("a chain of certificates past its bounds");
  }
  return chain;
}

}  // namespace ostrel
