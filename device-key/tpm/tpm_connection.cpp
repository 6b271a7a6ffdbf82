#include "device-key/tpm/tpm_connection.h"

namespace ostrel {

EsysPtr<TPMS_CAPABILITY_DATA> getCapability(TpmConnection& connection, TPM2_CAP capability,
                                            std::uint32_t first, std::uint32_t count) {
  TPMS_CAPABILITY_DATA* data = nullptr;
  checkTpm(Esys_GetCapability(connection.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              capability, first, count, nullptr, &data),
           "GetCapability");
  return EsysPtr<TPMS_CAPABILITY_DATA>(data);
}

// A throw here skips the destructor, but the members already built are still released.
TpmConnection::TpmConnection(const TpmLink& link) : transport_(link), sys_(transport_.tcti()) {
  checkTpm(Esys_Initialize(&esys_, transport_.tcti(), nullptr), "Esys_Initialize");
}

TpmConnection::~TpmConnection() { Esys_Finalize(&esys_); }

// The TPM handle is looked up first, because closing the object makes ESYS forget it. The close
// happens even when the lookup fails.
void TpmConnection::flush(ESYS_TR object) noexcept {
  TPM2_HANDLE handle = 0;
  if (Esys_TR_GetTpmHandle(esys_, object, &handle) == TSS2_RC_SUCCESS) sys_.flush(handle);
  Esys_TR_Close(esys_, &object);
}

}  // namespace ostrel
