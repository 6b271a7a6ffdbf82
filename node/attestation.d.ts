// The server's side of key attestation.

/** A certificate as PEM text or DER bytes. */
export type CertificateInput = string | Uint8Array;

/** What the helper's enroll answered, as the host sends it to the server. */
export interface EnrollmentInput {
  attestationPublic: Uint8Array;
  endorsementKey: Uint8Array;
  endorsementCertificate: Uint8Array | null;
}

export interface EnrollmentOptions {
  /** The certificates that the server trusts to vouch for EKs: the TPM makers' CAs, and intermediates. */
  roots?: readonly CertificateInput[];
  /** The server's own decision for an EK without a certificate (its TPMT_PUBLIC); only true accepts it. */
  acceptWithoutCertificate?: (endorsementKey: Uint8Array) => boolean;
}

export interface StartedEnrollment {
  /** TPM2B_ID_OBJECT, for the helper's activate. */
  credentialBlob: Uint8Array;
  /** TPM2B_ENCRYPTED_SECRET, for the helper's activate. */
  encryptedSecret: Uint8Array;
  /** What the server keeps until finishEnrollment: the secret, 32 bytes. */
  expected: Uint8Array;
}

export interface CertificationInput {
  attestation: Uint8Array;
  signature: Uint8Array;
  keyPublic: Uint8Array;
}

export interface CertificationOptions {
  /** The enrolled attestation key's TPMT_PUBLIC. */
  attestationPublic: Uint8Array;
  /** The challenge that the server gave for this certification. */
  challenge: Uint8Array;
}

/** Every refusal of the verifier. */
export class AttestationFailed extends Error {
  readonly reason: string;
}

/** Checks the EK's certificate and the AK, and makes the credential for them. */
export function startEnrollment(enrollment: EnrollmentInput, options: EnrollmentOptions): StartedEnrollment;

/** Whether the credential that activate recovered is the expected secret; constant time. */
export function finishEnrollment(expected: Uint8Array, credential: Uint8Array): boolean;

/** The device key's X9.63 point, once its certification by the AK checks. */
export function verifyCertification(certification: CertificationInput, options: CertificationOptions): Uint8Array;
