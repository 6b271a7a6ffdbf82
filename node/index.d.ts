// The host side of the ostrel helpers.

/** Where the helpers are and what they are given; every member optional. */
export interface HelperOptions {
  /** The device-key helper (default: the installed one). */
  deviceKey?: string;
  /** The display-size probe (default: the installed one). */
  displaySize?: string;
  /** The display list (default: the installed one). */
  displayList?: string;
  /** Where the display variables come from (default: process.env). */
  env?: Readonly<Record<string, string | undefined>>;
  /**
   * How long a call may take, starting the helper included, before the helper is killed (default: 30000):
   * a number of milliseconds from 1 to 2147483647; any other value rejects with a RangeError and starts nothing.
   */
  timeoutMs?: number;
}

export interface DisplaySizeOptions extends HelperOptions {
  /** Only this server's variables reach the probe. */
  server?: 'x11' | 'wayland';
}

export interface Rectangle {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The members of Electron's Display that the matching reads. */
export interface Display {
  id: number;
  bounds: Rectangle;
  scaleFactor: number;
  nativeOrigin?: { x: number; y: number };
}

export interface CreatedKey {
  /** The key's device-bound data, Base64, to keep and send back with sign(). */
  key: string;
  /** X9.63 uncompressed P-256 point, 65 bytes. */
  publicKey: Uint8Array;
}

export interface SignedMessage {
  publicKey: Uint8Array;
  /** DER ECDSA signature over the SHA-256 digest of the message. */
  signature: Uint8Array;
}

export interface Enrollment {
  /** The attestation key's device-bound data, Base64, to keep and send back with activate() and certify(). */
  attestationKey: string;
  /** The attestation key's TPMT_PUBLIC. */
  attestationPublic: Uint8Array;
  /** The endorsement key's TPMT_PUBLIC: it identifies the machine for good. */
  endorsementKey: Uint8Array;
  /** The endorsement key's certificate, DER, or null where the TPM holds none. */
  endorsementCertificate: Uint8Array | null;
  /** The certificates that the TPM keeps of its EK certificate's issuers, DER, in its order; empty for none. */
  endorsementChain: Uint8Array[];
  /**
   * The TPM's maker as the TPM says (TPM_PT_MANUFACTURER as text: "INTC", "AMD", "IFX", "IBM" on swtpm;
   * "id:" and hex where it is not text). Nothing vouches for it: completeEnrollment uses it only to choose
   * where to look.
   */
  manufacturer: string;
}

/** A credential as TPM2_MakeCredential gives it, each part with its size: startEnrollment's `challenge`. */
export interface Credential {
  /** TPM2B_ID_OBJECT. */
  credentialBlob: Uint8Array;
  /** TPM2B_ENCRYPTED_SECRET. */
  encryptedSecret: Uint8Array;
}

export interface Certification {
  /** The TPMS_ATTEST that the TPM signed. */
  attestation: Uint8Array;
  /** The attestation key's DER ECDSA signature over the SHA-256 digest of `attestation`. */
  signature: Uint8Array;
  /** The device key's TPMT_PUBLIC. */
  keyPublic: Uint8Array;
  /** The device key's X9.63 uncompressed P-256 point, 65 bytes. */
  publicKey: Uint8Array;
}

/**
 * A helper that could not be started, ran past the limit, wrote more than 64 KiB of answer (it is then
 * killed at once), or failed.
 */
export class HelperFailed extends Error {}

/** The installed helpers' paths. */
export const installed: Readonly<{ deviceKey: string; displaySize: string; displayList: string }>;

/** A new device key, or null on a machine without secure hardware for this user. */
export function createKey(options?: HelperOptions): Promise<CreatedKey | null>;

/**
 * The signature of `message` with the key that createKey() gave. A key that is not Base64 is a TypeError, a
 * message of more than 12012 bytes (the most that the helper's 16384-byte request holds) a RangeError; neither
 * starts the helper.
 */
export function sign(key: string, message: Uint8Array, options?: HelperOptions): Promise<SignedMessage>;

/** A new attestation key and the endorsement key, or null on a machine without secure hardware for this user. */
export function enroll(options?: HelperOptions): Promise<Enrollment | null>;

/** The secret of a credential that a server made for the attestation key. */
export function activate(attestationKey: string, credential: Credential,
  options?: HelperOptions): Promise<Uint8Array>;

/** The device key `key` certified by `attestationKey` over `challenge` (1 to 32 bytes). */
export function certify(key: string, attestationKey: string, challenge: Uint8Array,
  options?: HelperOptions): Promise<Certification>;

/** [width, height] in millimetres of one display, or null when the probe declines. */
export function displaySize(
  id: number | bigint | string,
  options?: DisplaySizeOptions,
): Promise<[number, number] | null>;

/** [width, height] in millimetres for each display, in order; null where none can be told. */
export function displaySizes(
  displays: readonly Display[],
  options?: HelperOptions,
): Promise<Array<[number, number] | null>>;

/** A P-256 public key as a JWK (RFC 7517, 7518): the coordinates base64url without padding, 32 bytes each. */
export interface EcPublicJwk {
  kty: 'EC';
  crv: 'P-256';
  x: string;
  y: string;
}

/** The JWK of a device key's X9.63 point (a TypeError for anything but a 65-byte point of P-256). */
export function publicKeyJwk(publicKey: Uint8Array): EcPublicJwk;

/**
 * Whether `signature` (DER, as sign() gives it) is an ECDSA signature over the SHA-256 digest of `message` under
 * the point `publicKey`: false for any that is not, malformed DER included.
 */
export function verifySignature(publicKey: Uint8Array, message: Uint8Array, signature: Uint8Array): boolean;

/** JOSE header parameters; `alg` is the function's (ES256) and `b64` may not be set. */
export type JwsHeader = Record<string, unknown> & { alg?: 'ES256'; b64?: never };

/**
 * A compact JWS (RFC 7515) of `payload` (bytes, or an object written as JSON), ES256 with the device key: the
 * signature r || s, 32 bytes each. `key` is createKey()'s answer (whose point the helper's must then be) or its
 * key alone.
 */
export function signJws(key: CreatedKey | string, protectedHeader: JwsHeader, payload: Uint8Array | object,
  options?: HelperOptions): Promise<string>;

/** The request that a DPoP proof is for. */
export interface DpopRequest {
  /** The HTTP method: "POST", "GET". */
  htm: string;
  /** The target URI, http or https, without query, fragment or user information: a TypeError otherwise. */
  htu: string;
  /** The server's DPoP-Nonce, where it gave one. */
  nonce?: string | null;
  /** The access token that the request carries, whose SHA-256 is the proof's `ath`. */
  accessToken?: string | null;
}

/**
 * A DPoP proof (RFC 9449) for one request, signed by the device key: `typ` "dpop+jwt", `alg` ES256 and the
 * key's `jwk` in its header; `jti` (128 random bits), `htm`, `htu`, `iat`, and `nonce` and `ath` where given.
 */
export function dpopProof(key: CreatedKey, request: DpopRequest, options?: HelperOptions): Promise<string>;
