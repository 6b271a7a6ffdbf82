'use strict';
// The one error of the server's side of key attestation.

// Every refusal: `reason` tells which check failed.
class AttestationFailed extends Error {
  constructor(reason) {
    super(`attestation failed: ${reason}`);
    this.name = 'AttestationFailed';
    this.reason = reason;
  }
}

module.exports = { AttestationFailed };
