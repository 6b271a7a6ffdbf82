#include "device-key/modules/attestation/tpm_nv.h"

#include <algorithm>
#include <span>

#include "device-key/modules/tpm/tpm_busy.h"

namespace ostrel {

std::vector<TPM2_HANDLE> nvIndices(TpmEsys& connection, ESYS_TR audit, TPM2_HANDLE first,
                                   TPM2_HANDLE last) {
  std::vector<TPM2_HANDLE> indices;
  for (int listing = 0; listing < kNvListings; ++listing) {
    TPMS_CAPABILITY_DATA* raw = nullptr;
    TPMI_YES_NO more = TPM2_NO;
    whileBusy([&] {
      checkTpm(Esys_GetCapability(connection.esys(), audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                  TPM2_CAP_HANDLES, first, TPM2_MAX_CAP_HANDLES, &more, &raw),
               "GetCapability");
    });
    const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
    if (data->capability != TPM2_CAP_HANDLES)
      throw KeyStoreError("GetCapability: not the handles asked for");
    const auto& handles = data->data.handles;
    const std::span listed(handles.handle,
                           std::min<std::size_t>(handles.count, TPM2_MAX_CAP_HANDLES));
    for (const TPM2_HANDLE index : listed) {
      // In order, and each past the last: a list out of order could
      // otherwise make the next listing go back.
      if (index < first || (!indices.empty() && index <= indices.back()))
        throw KeyStoreError("GetCapability: handles out of order");
      if (index > last) return indices;
      indices.push_back(index);
    }
    if (!more || listed.empty() || listed.back() >= last) return indices;
    first = listed.back() + 1;
  }
  throw KeyStoreError("GetCapability: the NV indices in too many parts");
}

Bytes readNv(TpmEsys& connection, TPM2_HANDLE index, ESYS_TR audit, std::size_t maxSize) {
  EsysObject object(connection);
  whileBusy([&] {
    checkTpm(Esys_TR_FromTPMPublic(connection.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, object.out()),
             "NV_ReadPublic");
  });
  const ESYS_TR nv = object.handle();
  TPM2B_NV_PUBLIC* rawPublic = nullptr;
  whileBusy([&] {
    checkTpm(Esys_NV_ReadPublic(connection.esys(), nv, audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                &rawPublic, nullptr),
             "NV_ReadPublic");
  });
  const EsysPtr<TPM2B_NV_PUBLIC> nvPublic(rawPublic);
  const TPMA_NV attributes = nvPublic->nvPublic.attributes;
  const std::size_t size = nvPublic->nvPublic.dataSize;
  if (size == 0 || !(attributes & TPMA_NV_WRITTEN)) return {};
  if (size > maxSize) throw KeyStoreError("an NV index too large");
  ESYS_TR auth = nv;
  if (!(attributes & TPMA_NV_AUTHREAD)) {
    if (!(attributes & TPMA_NV_OWNERREAD)) throw KeyStoreError("an NV index that cannot be read");
    auth = ESYS_TR_RH_OWNER;
  }
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto chunk =
        static_cast<std::uint16_t>(std::min<std::size_t>(kNvReadChunk, size - out.size()));
    TPM2B_MAX_NV_BUFFER* raw = nullptr;
    whileBusy([&] {
      checkTpm(Esys_NV_Read(connection.esys(), auth, nv, ESYS_TR_PASSWORD, audit, ESYS_TR_NONE,
                            chunk, static_cast<std::uint16_t>(out.size()), &raw),
               "NV_Read");
    });
    const EsysPtr<TPM2B_MAX_NV_BUFFER> data(raw);
    if (data->size != chunk) throw KeyStoreError("NV_Read: not the part asked for");
    out.insert(out.end(), data->buffer, data->buffer + data->size);
  }
  return out;
}

}  // namespace ostrel
