// The server's side of key attestation as an ES module: the same functions
// as the CommonJS entry, which holds the one implementation.
import attestation from './attestation.cjs';

export const { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed, tpmMakers,
  tpmMakerIntermediates } = attestation;
export const { completeEnrollment } = attestation;
