#include "device-key/modules/attestation/tpm_esys.h"

namespace ostrel {

EsysPtr<TPMS_CAPABILITY_DATA> getCapability(TpmEsys& connection, TPM2_CAP capability,
                                            std::uint32_t first, std::uint32_t count) {
  TPMS_CAPABILITY_DATA* data = nullptr;
  checkTpm(Esys_GetCapability(connection.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              capability, first, count, nullptr, &data),
           "GetCapability");
  return EsysPtr<TPMS_CAPABILITY_DATA>(data);
}

TpmEsys::TpmEsys(const TpmTarget& target) : transport_(target), sys_(transport_.tcti()) {
  checkTpm(Esys_Initialize(&esys_, transport_.tcti(), nullptr), "Esys_Initialize");
}

TpmEsys::~TpmEsys() { Esys_Finalize(&esys_); }

void TpmEsys::flush(ESYS_TR object) noexcept {
  TPM2_HANDLE handle = 0;
  if (Esys_TR_GetTpmHandle(esys_, object, &handle) == TSS2_RC_SUCCESS) sys_.flush(handle);
  Esys_TR_Close(esys_, &object);
}

}  // namespace ostrel
