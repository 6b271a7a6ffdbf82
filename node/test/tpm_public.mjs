// The TPM public areas that the verifier's tests and benchmark give it,
// made as a TPM makes them: the endorsement key's from the TCG's default
// EK templates (the low range's) for a certificate's key, and a fresh
// attestation key's as enroll makes it.

const u16 = (n) => Buffer.from([n >> 8, n & 0xff]);
const u32 = (n) => Buffer.from([n >>> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff]);
const sized = (b) => Buffer.concat([u16(b.length), b]);
// PolicySecret(TPM_RH_ENDORSEMENT): the default EK templates' policy.
const ekPolicy = Buffer.from('837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa', 'hex');
// fixedTPM, fixedParent, sensitiveDataOrigin, adminWithPolicy, restricted, decrypt.
const ekAttributes = 0x000300b2;
const aes128cfb = Buffer.concat([u16(0x0006), u16(128), u16(0x0043)]);
// The template's head for an object of `type`, up to its parameters' scheme (none).
const ekHead = (type) => Buffer.concat([u16(type), u16(0x000b), u32(ekAttributes), sized(ekPolicy), aes128cfb,
  u16(0x0010)]);

// The TPMT_PUBLIC (a TPM2B_PUBLIC's contents) of the RSA 2048 EK template
// (exponent 0, for 65537) for `modulus`.
export const rsaEkPublic = (modulus) => Buffer.concat([ekHead(0x0001), u16(2048), u32(0), sized(modulus)]);

// The same for a KeyObject `key`: RSA 2048, or ECC NIST P-256 (no KDF).
export function ekPublicOf(key) {
  const jwk = key.export({ format: 'jwk' });
  if (jwk.kty === 'RSA') return rsaEkPublic(Buffer.from(jwk.n, 'base64url'));
  return Buffer.concat([ekHead(0x0023), u16(0x0003), u16(0x0010), sized(Buffer.from(jwk.x, 'base64url')),
    sized(Buffer.from(jwk.y, 'base64url'))]);
}

// An attestation key's TPMT_PUBLIC as enroll makes it, for the point of
// `jwk`: P-256 ECDSA/SHA-256, restricted, sign, fixedTPM, fixedParent,
// sensitiveDataOrigin, userWithAuth, noDA.
export function attestationPublicOf(jwk) {
  return Buffer.concat([u16(0x0023), u16(0x000b), u32(0x00050472), u16(0), u16(0x0010), u16(0x0018),
    u16(0x000b), u16(0x0003), u16(0x0010), sized(Buffer.from(jwk.x, 'base64url')),
    sized(Buffer.from(jwk.y, 'base64url'))]);
}
