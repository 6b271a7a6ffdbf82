// The server's side of key attestation.

import type { X509Certificate } from 'node:crypto';

/**
 * A certificate: an X509Certificate, DER bytes that hold it and nothing more, or one PEM block as text or
 * in bytes (a Buffer from fs.readFileSync, a Uint8Array), with any text around it.
 */
export type CertificateInput = string | Uint8Array | X509Certificate;

/** What the helper's enroll answered, as the host sends it to the server. */
export interface EnrollmentInput {
  attestationPublic: Uint8Array;
  endorsementKey: Uint8Array;
  endorsementCertificate: CertificateInput | null;
  /** The certificates that the TPM keeps of its EK certificate's issuers: intermediates, never anchors. */
  endorsementChain?: readonly CertificateInput[] | null;
}

export interface EnrollmentOptions {
  /** The anchors that the server trusts to vouch for EKs, self-signed or not: tpmMakers, or its own. */
  roots?: readonly CertificateInput[];
  /** Certificates that may lead from an EK certificate to an anchor; never trusted on their own. */
  intermediates?: readonly CertificateInput[];
  /**
   * Every certificate on the path must be valid at this time. Without it, each certificate must have been
   * issued before its issuer expired, whatever the time now.
   */
  at?: Date;
  /** The server's own decision for an EK without a certificate (its TPMT_PUBLIC); only true accepts it. */
  acceptWithoutCertificate?: (endorsementKey: Uint8Array) => boolean;
}

/** The credential for the client's activate, as it is. */
export interface EnrollmentChallenge {
  /** TPM2B_ID_OBJECT. */
  credentialBlob: Uint8Array;
  /** TPM2B_ENCRYPTED_SECRET. */
  encryptedSecret: Uint8Array;
}

/** The TPM that an EK certificate names in its subject alternative name. */
export interface TpmIdentity {
  /** The TCG vendor ID as text, trailing spaces and NULs trimmed: "STM", "IFX", "NTC", "INTC"; as written ("id:00001014") where it is not printable text. */
  manufacturer: string;
  /** The model, as written. */
  model: string;
  /** The firmware version's hex digits. */
  version: string;
}

export interface StartedEnrollment {
  /** What goes to the client, for activate(attestationKey, challenge). */
  challenge: EnrollmentChallenge;
  /** What the server keeps until finishEnrollment, and never sends: the secret, 32 bytes. */
  expected: Uint8Array;
  /** The TPM that the EK certificate names, or null where there is no certificate. */
  tpm: TpmIdentity | null;
}

export interface CertificationInput {
  attestation: Uint8Array;
  signature: Uint8Array;
  keyPublic: Uint8Array;
}

export interface CertificationOptions {
  /** The enrolled attestation key's TPMT_PUBLIC. */
  attestationPublic: Uint8Array;
  /** The challenge that the server gave for this certification: 16 to 32 unpredictable bytes. */
  challenge: Uint8Array;
}

/** Every refusal of the verifier. */
export class AttestationFailed extends Error {
  readonly reason: string;
}

/** The CA certificates of the TPM makers that the package carries, each once. */
export const tpmMakers: readonly X509Certificate[];

/** Checks the EK's certificate and its path, the EK and the AK, and makes the credential for them. */
export function startEnrollment(enrollment: EnrollmentInput, options: EnrollmentOptions): StartedEnrollment;

/** Whether the credential that activate recovered is the expected secret; constant time. */
export function finishEnrollment(expected: Uint8Array, credential: Uint8Array): boolean;

/** The device key's X9.63 point, once its certification by the AK checks. */
export function verifyCertification(certification: CertificationInput, options: CertificationOptions): Uint8Array;
