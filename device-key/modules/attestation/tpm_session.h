// The sessions that the key store starts on the TPM besides the password
// sessions of ESYS.
#pragma once

#include <tss2/tss2_esys.h>

#include "device-key/modules/attestation/tpm_esys.h"

namespace ostrel {

// Starts a session of `type` (TPM2_SE_HMAC or TPM2_SE_POLICY), unsalted and
// unbound, SHA-256, without parameter encryption, into `session`, which
// flushes it when it goes. Throws TpmError.
void startSession(TpmEsys& connection, TPM2_SE type, EsysTransient& session);

// An audit session, for the responses that nothing else checks: the TPM
// computes an HMAC over each response that it is given for, which ESYS
// verifies, so that a response changed on the way from the TPM is a
// failure and not an answer. (Unsalted and unbound, its key is empty: it
// tells a fault, not an attacker on the bus.) Flushed when this goes.
class AuditSession {
 public:
  // Starts it. Throws TpmError.
  explicit AuditSession(TpmEsys& connection);
  ESYS_TR handle() const { return session_.handle(); }

 private:
  EsysTransient session_;
};

}  // namespace ostrel
