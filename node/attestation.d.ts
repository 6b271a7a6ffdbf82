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
  /** Whether tpmMakerIntermediates lead to the anchors too (never anchors themselves); true by default. */
  makerIntermediates?: boolean;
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

/** The TPM makers' roots that the package carries, each once: the anchors for makers' EK certificates. */
export const tpmMakers: readonly X509Certificate[];

/** The TPM makers' intermediate CAs that the package carries, each once: never anchors. */
export const tpmMakerIntermediates: readonly X509Certificate[];

/** Checks the EK's certificate and its path, the EK and the AK, and makes the credential for them. */
export function startEnrollment(enrollment: EnrollmentInput, options: EnrollmentOptions): StartedEnrollment;

/** Whether the credential that activate recovered is the expected secret; constant time. */
export function finishEnrollment(expected: Uint8Array, credential: Uint8Array): boolean;

/** The device key's X9.63 point, once its certification by the AK checks. */
export function verifyCertification(certification: CertificationInput, options: CertificationOptions): Uint8Array;

/** What completeEnrollment fetches with: Node's global fetch, or one of the server's own of its signature. */
export type Fetch = (url: string, init: { signal: AbortSignal; redirect: 'follow' }) => Promise<Response>;

export interface CompletionOptions {
  /** Node's global fetch by default. Each call is aborted by its signal after 5 s. */
  fetch?: Fetch;
  /** Where the chase up the caIssuers ends besides the makers' set (tpmMakers, tpmMakerIntermediates) and a self-signed certificate: the server's own roots. */
  roots?: readonly CertificateInput[];
}

/**
 * A copy of the enrollment with what the server could fetch of what the TPM lacks: the EK certificate from
 * its maker's service (Intel's, AMD's) where it is absent, chosen by enroll's `manufacturer`, and the issuers
 * that the certificates' caIssuers name, added to `endorsementChain` as DER. Nothing fetched is trusted:
 * startEnrollment verifies it. A 404 or no answer is no error. At most 64 KiB an answer, 5 s a fetch,
 * 8 fetches and 15 s in all; http and https only.
 */
export function completeEnrollment<T extends EnrollmentInput & { manufacturer?: string }>(
  enrollment: T, options?: CompletionOptions): Promise<T>;
