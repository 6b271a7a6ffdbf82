#include "device-key/modules/attestation/tpm_session.h"

#include "device-key/modules/tpm/tpm_busy.h"

namespace ostrel {

void startSession(TpmEsys& connection, TPM2_SE type, EsysTransient& session) {
  const TPMT_SYM_DEF symmetric{.algorithm = TPM2_ALG_NULL, .keyBits = {}, .mode = {}};
  whileBusy([&] {
    checkTpm(Esys_StartAuthSession(connection.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, ESYS_TR_NONE, nullptr, type, &symmetric,
                                   TPM2_ALG_SHA256, session.out()),
             "StartAuthSession");
  });
}

AuditSession::AuditSession(TpmEsys& connection) : session_(connection) {
  startSession(connection, TPM2_SE_HMAC, session_);
  checkTpm(Esys_TRSess_SetAttributes(connection.esys(), session_.handle(),
                                     TPMA_SESSION_AUDIT | TPMA_SESSION_CONTINUESESSION, 0xff),
           "Esys_TRSess_SetAttributes");
}

}  // namespace ostrel
