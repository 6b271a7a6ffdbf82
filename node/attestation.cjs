'use strict';
// The server's side of key attestation: it checks an enrollment's
// endorsement key (EK) and attestation key (AK), makes the credential that
// only that TPM, holding that AK, can recover, and checks certifications of
// device keys by the AK. Node.js crypto alone: no child process, no TPM.
//
// The TPM's structures are read here rather than by a library because none
// on npm is kept for exactly these few (TPMT_PUBLIC, TPMS_ATTEST) with
// bounds checked on every field; each reader below refuses any byte that
// does not fit. The EK certificate and its path are certificates.cjs's.
const crypto = require('node:crypto');
const { AttestationFailed } = require('./failure.cjs');
const { certificatesOf, certificateOf, checkEndorsementCertificate, pathOf } =
  require('./certificates.cjs');
const { tpmMakers, tpmMakerIntermediates } = require('./makers.cjs');
const { hasRocaFingerprint } = require('./roca.cjs');
const { ALG_ECC, ALG_NULL, ALG_RSA, Reader, exponentOf, publicAreaOf } = require('./tpm_public.cjs');

// The challenge of a certification: unpredictable only with 16 bytes or
// more; the helper takes at most 32.
const MIN_CHALLENGE = 16;
const MAX_CHALLENGE = 32;
// The most certificates that an enrollment's own chain (the TPM's, from
// the client) may hold: as many as the helper's enroll answers at most.
// Each costs its parse before anything is trusted (Node.js takes about
// 0.1 ms for a certificate), so a chain of more is no real TPM's.
const MAX_ENDORSEMENT_CHAIN = 8;

const ALG_AES = 0x0006;
const ALG_SHA256 = 0x000b;
const ALG_ECDSA = 0x0018;
const ALG_CFB = 0x0043;
const ECC_NIST_P256 = 0x0003;
const GENERATED_VALUE = 0xff544347;
const ST_ATTEST_CERTIFY = 0x8017;

const FIXED_TPM = 0x2;
const FIXED_PARENT = 0x10;
const SENSITIVE_DATA_ORIGIN = 0x20;
const USER_WITH_AUTH = 0x40;
const NO_DA = 0x400;
const RESTRICTED = 0x10000;
const DECRYPT = 0x20000;
const SIGN = 0x40000;
// The AK of the helper's enroll: restricted, sign, fixedTPM, fixedParent,
// sensitiveDataOrigin, userWithAuth, noDA, and nothing else.
const AK_ATTRIBUTES = RESTRICTED | SIGN | FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN |
  USER_WITH_AUTH | NO_DA;

function bytesOf(value, what) {
  if (!(value instanceof Uint8Array)) throw new AttestationFailed(`${what} is not bytes`);
  return Buffer.from(value.buffer, value.byteOffset, value.byteLength);
}

// The name algorithms of a TPM object that a name may be made with: the
// TPM's algorithm ID and Node's name of the hash.
const NAME_HASHES = new Map([[ALG_SHA256, 'sha256'], [0x000c, 'sha384'], [0x000d, 'sha512']]);

// A TPMT_PUBLIC of an RSA or ECC key, whole, named by SHA-256, or where
// `anyName` by SHA-256, SHA-384 or SHA-512 (a device key that other tools
// made may be named by either; the attestation and endorsement keys that
// the helper uses are SHA-256's).
function readPublic(value, what, anyName = false) {
  const area = publicAreaOf(bytesOf(value, what), what);
  if (anyName ? !NAME_HASHES.has(area.nameAlg) : area.nameAlg !== ALG_SHA256)
    throw new AttestationFailed(`${what}'s name algorithm is not SHA-256${anyName ? ', SHA-384 or SHA-512' : ''}`);
  return area;
}

// The object's name: its name algorithm's ID and the digest by it of its
// public area.
function nameOf(area) {
  return Buffer.concat([Buffer.from([area.nameAlg >> 8, area.nameAlg & 0xff]),
    crypto.createHash(NAME_HASHES.get(area.nameAlg)).update(area.bytes).digest()]);
}

function has(area, bits) { return (area.attributes & bits) === bits; }

function p256Point(area, what) {
  if (area.type !== ALG_ECC || area.curve !== ECC_NIST_P256 || area.x.length !== 32 ||
      area.y.length !== 32)
    throw new AttestationFailed(`${what} is not a P-256 key`);
  return Buffer.concat([Buffer.from([4]), area.x, area.y]);
}

function keyObjectOf(area, what) {
  try {
    if (area.type === ALG_RSA) {
      const exponent = Buffer.alloc(4);
      exponent.writeUInt32BE(exponentOf(area));
      let start = 0;
      while (start < 3 && exponent[start] === 0) ++start;
      return crypto.createPublicKey({ format: 'jwk', key: { kty: 'RSA',
        n: area.modulus.toString('base64url'), e: exponent.subarray(start).toString('base64url') } });
    }
    return crypto.createPublicKey({ format: 'jwk', key: { kty: 'EC', crv: 'P-256',
      x: area.x.toString('base64url'), y: area.y.toString('base64url') } });
  } catch {
    throw new AttestationFailed(`${what} is not a valid public key`);
  }
}

function checkAttestationKey(area) {
  p256Point(area, 'the attestation key');
  keyObjectOf(area, 'the attestation key');  // a point on the curve
  if (area.attributes !== AK_ATTRIBUTES)
    throw new AttestationFailed('the attestation key\'s attributes are not an attestation key\'s');
  if (area.scheme.scheme !== ALG_ECDSA || area.scheme.hash !== ALG_SHA256 ||
      area.symmetric.algorithm !== ALG_NULL || area.kdf.scheme !== ALG_NULL)
    throw new AttestationFailed('the attestation key is not an ECDSA/SHA-256 key');
}

// The EK as credential activation needs it: a restricted decryption key
// bound to its TPM, whose inner wrapping is AES-128-CFB.
function checkEndorsementKey(area) {
  if (!has(area, FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | RESTRICTED | DECRYPT) ||
      (area.attributes & SIGN))
    throw new AttestationFailed('the endorsement key\'s attributes are not an endorsement key\'s');
  const sym = area.symmetric;
  if (sym.algorithm !== ALG_AES || sym.keyBits !== 128 || sym.mode !== ALG_CFB ||
      area.scheme.scheme !== ALG_NULL)
    throw new AttestationFailed('the endorsement key is not of an EK template');
  if (area.type === ALG_RSA) {
    if (area.keyBits !== 2048 || area.modulus.length !== 256 ||
        (area.exponent !== 0 && area.exponent !== 65537))
      throw new AttestationFailed('the endorsement key is not RSA 2048');
    if (hasRocaFingerprint(area.modulus))
      throw new AttestationFailed('the endorsement key has the ROCA fingerprint (CVE-2017-15361): ' +
        'its TPM\'s RSA keys can be factored');
  } else {
    p256Point(area, 'the endorsement key');
    if (area.kdf.scheme !== ALG_NULL) throw new AttestationFailed('the endorsement key has a KDF');
  }
}

// KDFa of the TPM (SP800-108 counter mode with HMAC-SHA-256).
function kdfa(key, label, contextU, contextV, bits) {
  const out = [];
  const size = Buffer.alloc(4);
  size.writeUInt32BE(bits);
  for (let i = 1, length = 0; length < bits / 8; ++i, length += 32) {
    const counter = Buffer.alloc(4);
    counter.writeUInt32BE(i);
    out.push(crypto.createHmac('sha256', key).update(counter).update(label)
      .update(Buffer.from([0])).update(contextU).update(contextV).update(size).digest());
  }
  return Buffer.concat(out).subarray(0, bits / 8);
}

// KDFe of the TPM (SP800-56A concatenation with SHA-256).
function kdfe(z, label, partyU, partyV, bits) {
  const out = [];
  for (let i = 1, length = 0; length < bits / 8; ++i, length += 32) {
    const counter = Buffer.alloc(4);
    counter.writeUInt32BE(i);
    out.push(crypto.createHash('sha256').update(counter).update(z).update(label)
      .update(Buffer.from([0])).update(partyU).update(partyV).digest());
  }
  return Buffer.concat(out).subarray(0, bits / 8);
}

function sized(bytes) {
  const size = Buffer.alloc(2);
  size.writeUInt16BE(bytes.length);
  return Buffer.concat([size, bytes]);
}

// The seed and its encryption to the EK: RSA-OAEP (SHA-256, label
// "IDENTITY"), or for an ECC EK an ephemeral ECDH whose shared secret KDFe
// turns into the seed.
function seedFor(ek) {
  const label = Buffer.from('IDENTITY');
  if (ek.type === ALG_RSA) {
    const seed = crypto.randomBytes(32);
    const encrypted = crypto.publicEncrypt({ key: keyObjectOf(ek, 'the endorsement key'),
      padding: crypto.constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256',
      oaepLabel: Buffer.concat([label, Buffer.from([0])]) }, seed);
    return { seed, encryptedSecret: sized(encrypted) };
  }
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const z = crypto.diffieHellman({ privateKey, publicKey: keyObjectOf(ek, 'the endorsement key') });
  const jwk = publicKey.export({ format: 'jwk' });
  const x = Buffer.from(jwk.x, 'base64url');
  const y = Buffer.from(jwk.y, 'base64url');
  const seed = kdfe(z, label, x, ek.x, 256);
  return { seed, encryptedSecret: sized(Buffer.concat([sized(x), sized(y)])) };
}

// TPM2_MakeCredential of `secret` for the EK `ek` and the object `name`.
function makeCredential(ek, name, secret) {
  const { seed, encryptedSecret } = seedFor(ek);
  const symKey = kdfa(seed, Buffer.from('STORAGE'), name, Buffer.alloc(0), 128);
  const cipher = crypto.createCipheriv('aes-128-cfb', symKey, Buffer.alloc(16));
  const encIdentity = Buffer.concat([cipher.update(sized(secret)), cipher.final()]);
  const hmacKey = kdfa(seed, Buffer.from('INTEGRITY'), Buffer.alloc(0), Buffer.alloc(0), 256);
  const integrity = crypto.createHmac('sha256', hmacKey).update(encIdentity).update(name).digest();
  return { credentialBlob: sized(Buffer.concat([sized(integrity), encIdentity])), encryptedSecret };
}

// Checks an enrollment and makes its credential: { challenge:
// { credentialBlob, encryptedSecret }, expected, tpm }, the challenge for
// the client's activate, `expected` for the server's finishEnrollment, and
// the TPM that the EK certificate names (null without one). The EK
// certificate must chain to one of `roots` (the anchors), through the
// makers' intermediates (unless `makerIntermediates` is false), the
// server's `intermediates` and the enrollment's own `endorsementChain`
// (never anchors), by time as `at` says (see pathOf). An EK without a
// certificate is refused unless `acceptWithoutCertificate(endorsementKey)`
// says yes.
function startEnrollment(enrollment, options) {
  const { attestationPublic, endorsementKey, endorsementCertificate, endorsementChain } =
    enrollment ?? {};
  const { roots, intermediates, makerIntermediates, at, acceptWithoutCertificate } = options ?? {};
  const ak = readPublic(attestationPublic, 'the attestation key');
  checkAttestationKey(ak);
  const ek = readPublic(endorsementKey, 'the endorsement key');
  checkEndorsementKey(ek);
  let tpm = null;
  if (endorsementCertificate === null || endorsementCertificate === undefined) {
    if (typeof acceptWithoutCertificate !== 'function' ||
        acceptWithoutCertificate(ek.bytes) !== true)
      throw new AttestationFailed('no endorsement certificate');
  } else {
    if (!Array.isArray(roots) || roots.length === 0)
      throw new AttestationFailed('no roots to check the endorsement certificate against');
    if (at !== undefined && !(at instanceof Date && Number.isFinite(at.getTime())))
      throw new AttestationFailed('the option at is not a valid Date');
    const anchors = certificatesOf(roots, 'roots', 'root');
    if (makerIntermediates !== undefined && typeof makerIntermediates !== 'boolean')
      throw new AttestationFailed('the option makerIntermediates is not a boolean');
    const between = [
      ...certificatesOf(intermediates, 'intermediates', 'intermediate', { optional: true }),
      ...certificatesOf(endorsementChain, 'the endorsement chain', 'the endorsement chain\'s certificate',
        { optional: true, most: MAX_ENDORSEMENT_CHAIN }),
    ];
    const cert = certificateOf(endorsementCertificate, 'the endorsement certificate');
    tpm = checkEndorsementCertificate(cert, keyObjectOf(ek, 'the endorsement key'));
    pathOf(cert, between, anchors, at === undefined ? undefined : at.getTime(),
      makerIntermediates === false ? [] : tpmMakerIntermediates);
  }
  const expected = crypto.randomBytes(32);
  const { credentialBlob, encryptedSecret } = makeCredential(ek, nameOf(ak), expected);
  return { challenge: { credentialBlob, encryptedSecret }, expected, tpm };
}

// Whether `credential`, what the helper's activate recovered, is the
// secret of startEnrollment's `expected`; in constant time.
function finishEnrollment(expected, credential) {
  const a = bytesOf(expected, 'expected');
  const b = bytesOf(credential, 'the credential');
  return a.length === b.length && a.length > 0 && crypto.timingSafeEqual(a, b);
}

// The TPMS_ATTEST of a Certify, whole: the certified object's name.
function readCertification(value) {
  const r = new Reader(bytesOf(value, 'the attestation'), 'the attestation');
  if (r.u32() !== GENERATED_VALUE) throw new AttestationFailed('the attestation is not the TPM\'s');
  if (r.u16() !== ST_ATTEST_CERTIFY) throw new AttestationFailed('not an attestation of Certify');
  r.sized();  // qualifiedSigner
  const extraData = r.sized();
  r.take(8 + 4 + 4 + 1);  // clockInfo
  r.take(8);  // firmwareVersion
  const name = r.sized();
  r.sized();  // qualifiedName
  r.end();
  return { extraData, name };
}

// The device key's X9.63 point, once the certification shows it to be a
// key that the TPM made and keeps, certified by the AK over `challenge`.
function verifyCertification(certification, options) {
  const { attestation, signature, keyPublic } = certification ?? {};
  const { attestationPublic, challenge } = options ?? {};
  const ak = readPublic(attestationPublic, 'the attestation key');
  checkAttestationKey(ak);
  const expectedChallenge = bytesOf(challenge, 'the challenge');
  if (expectedChallenge.length < MIN_CHALLENGE || expectedChallenge.length > MAX_CHALLENGE)
    throw new AttestationFailed(`the challenge is not ${MIN_CHALLENGE} to ${MAX_CHALLENGE} bytes`);
  const attest = readCertification(attestation);
  const key = readPublic(keyPublic, 'the key', true);
  const point = p256Point(key, 'the key');
  const signatureBytes = bytesOf(signature, 'the signature');
  let verified = false;
  try {
    verified = crypto.verify('sha256', bytesOf(attestation, 'the attestation'),
      { key: keyObjectOf(ak, 'the attestation key'), dsaEncoding: 'der' }, signatureBytes);
  } catch {
    verified = false;
  }
  if (!verified) throw new AttestationFailed('the signature does not verify');
  if (!attest.extraData.equals(expectedChallenge))
    throw new AttestationFailed('the attestation is over another challenge');
  if (!attest.name.equals(nameOf(key)))
    throw new AttestationFailed('the attestation is of another key');
  if (!has(key, FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | SIGN) ||
      (key.attributes & (RESTRICTED | DECRYPT)))
    throw new AttestationFailed('the key is not a signing key that the TPM made and keeps');
  return point;
}

module.exports = { startEnrollment, finishEnrollment, verifyCertification, AttestationFailed, tpmMakers,
  tpmMakerIntermediates };

// What a TPM lacks, fetched by the server before startEnrollment.
module.exports.completeEnrollment = require('./completion.cjs').completeEnrollment;
