'use strict';
// The device key in the forms that servers read: its point as a JWK (RFC
// 7517, 7518), a signature checked on the server's side, a compact JWS
// (RFC 7515) and a DPoP proof (RFC 9449), both ES256 and signed by the TPM
// through the key helper's "sign".

const { createHash, createPublicKey, randomBytes, verify } = require('node:crypto');

const pointSize = 65;  // X9.63 uncompressed: 0x04, X, Y
const coordinateSize = 32;

// `value` in base64url without padding (RFC 7515, section 2).
const base64url = (value) => Buffer.from(value).toString('base64url');

function isBytes(value) {
  return value instanceof Uint8Array;
}

// The JWK of a 65-byte X9.63 point: X and Y are its two halves as they
// stand, and node:crypto refuses the JWK of a point that is not on P-256.
function jwkAndKey(publicKey) {
  if (!isBytes(publicKey) || publicKey.length !== pointSize || publicKey[0] !== 4)
    throw new TypeError('publicKey is not an uncompressed P-256 point of 65 bytes');
  const jwk = { kty: 'EC', crv: 'P-256', x: base64url(publicKey.subarray(1, 1 + coordinateSize)),
    y: base64url(publicKey.subarray(1 + coordinateSize)) };
  let key;
  try {
    key = createPublicKey({ key: jwk, format: 'jwk' });
  } catch {
    throw new TypeError('publicKey is not a point of P-256');
  }
  return { jwk, key };
}

// { kty: 'EC', crv: 'P-256', x, y } of the device key's point.
function publicKeyJwk(publicKey) {
  return jwkAndKey(publicKey).jwk;
}

// Whether `signature` (DER, as the helper's "sign" gives it) is an ECDSA
// signature over the SHA-256 digest of `message` under the point
// `publicKey`. Any signature that does not verify, malformed DER included,
// is false; a key or an argument that is not bytes is a TypeError.
function verifySignature(publicKey, message, signature) {
  const { key } = jwkAndKey(publicKey);
  if (!isBytes(message)) throw new TypeError('message is not a Uint8Array');
  if (!isBytes(signature)) throw new TypeError('signature is not a Uint8Array');
  return verify('sha256', message, key, signature);
}

// The integer at `at` of DER `der` as 32 bytes, big-endian, with the offset
// past it; null for anything but a positive INTEGER of at most 32 bytes in
// its one DER encoding.
function integer(der, at) {
  if (at + 2 > der.length || der[at] !== 0x02) return null;
  const length = der[at + 1];
  const start = at + 2;
  if (length === 0 || length > coordinateSize + 1 || start + length > der.length) return null;
  let value = der.subarray(start, start + length);
  if (value[0] & 0x80) return null;  // negative
  if (value[0] === 0) {
    // A leading zero only before a byte whose top bit is set: DER's one form.
    if (length === 1 || !(value[1] & 0x80)) return null;
    value = value.subarray(1);
  }
  if (value.length > coordinateSize) return null;
  const out = Buffer.alloc(coordinateSize);
  out.set(value, coordinateSize - value.length);
  return { value: out, next: start + length };
}

// The signature r || s, 32 bytes each (RFC 7518, section 3.4), of a DER
// ECDSA-Sig-Value; null unless `der` is exactly one in DER. Written here
// because node:crypto converts between the two forms only when it makes the
// signature itself, which here the TPM does; and the package depends on
// nothing but Node. Each integer is at most 33 bytes (a leading zero before
// a top bit), so the SEQUENCE's length always has DER's short form.
function rawSignature(der) {
  if (!isBytes(der) || der.length < 2 || der[0] !== 0x30 || der[1] >= 0x80 || der[1] !== der.length - 2)
    return null;
  const r = integer(der, 2);
  const s = r && integer(der, r.next);
  if (!s || s.next !== der.length) return null;
  return Buffer.concat([r.value, s.value]);
}

// What a header may not set: `alg` is the function's, and `b64` (RFC 7797)
// would change how the payload is signed.
function header(protectedHeader) {
  if (typeof protectedHeader !== 'object' || protectedHeader === null || Array.isArray(protectedHeader) ||
      isBytes(protectedHeader))
    throw new TypeError('protectedHeader is not an object');
  if ('alg' in protectedHeader && protectedHeader.alg !== 'ES256')
    throw new TypeError('protectedHeader sets alg: the JWS is ES256, which signJws sets');
  if ('b64' in protectedHeader) throw new TypeError('protectedHeader sets b64: the payload is always base64url');
  return { alg: 'ES256', ...protectedHeader };
}

function payloadBytes(payload) {
  if (isBytes(payload)) return payload;
  if (typeof payload !== 'object' || payload === null)
    throw new TypeError('payload is neither bytes nor an object to write as JSON');
  return Buffer.from(JSON.stringify(payload), 'utf8');
}

// The key argument: createKey's { key, publicKey }, or its key alone (where
// the point is not needed beforehand).
function keyParts(key) {
  if (typeof key === 'string') return { data: key, point: null };
  if (typeof key === 'object' && key !== null && typeof key.key === 'string') {
    jwkAndKey(key.publicKey);  // a point of P-256, before any helper starts
    return { data: key.key, point: key.publicKey };
  }
  throw new TypeError('key is neither createKey\'s { key, publicKey } nor its key');
}

// signJws and dpopProof on `sign`, the package's sign(key, message, options),
// failing with its HelperFailed.
function signing(sign, HelperFailed) {
  async function signedBy(parts, protectedHeader, payload, options) {
    const input = `${base64url(JSON.stringify(header(protectedHeader)))}.${base64url(payloadBytes(payload))}`;
    const message = Buffer.from(input, 'ascii');
    const answer = await sign(parts.data, message, options);
    if (parts.point && !Buffer.from(answer.publicKey).equals(Buffer.from(parts.point)))
      throw new TypeError('key.publicKey is not the point of key.key');
    const raw = rawSignature(answer.signature);
    // What goes out verifies in the form that its verifier reads, under
    // the point that the helper answered.
    if (!raw || !verify('sha256', message, { key: jwkAndKey(answer.publicKey).key, dsaEncoding: 'ieee-p1363' }, raw))
      throw new HelperFailed('the signature is not a DER ECDSA signature of the JWS');
    return `${input}.${base64url(raw)}`;
  }

  // A compact JWS of `payload` (bytes, or an object written as JSON),
  // ES256 with the device key.
  async function signJws(key, protectedHeader, payload, options) {
    return signedBy(keyParts(key), protectedHeader, payload, options);
  }

  // A DPoP proof for one request: { htm, htu, nonce, accessToken }, the
  // method, the target URI without query and fragment, the server's nonce
  // where it gave one, the access token where the request carries one.
  async function dpopProof(key, { htm, htu, nonce, accessToken } = {}, options) {
    const parts = keyParts(key);
    if (!parts.point) throw new TypeError('key is not createKey\'s { key, publicKey }: the proof carries the point');
    const { jwk } = jwkAndKey(parts.point);
    const claims = { jti: base64url(randomBytes(16)), htm: method(htm), htu: targetUri(htu),
      iat: Math.floor(Date.now() / 1000) };
    if (nonce !== undefined && nonce !== null)
      claims.nonce = text(nonce, 'nonce', nonceCharacter, 'a DPoP nonce (RFC 9449 NQCHARs)');
    if (accessToken !== undefined && accessToken !== null) {
      const token = text(accessToken, 'accessToken', visible, 'a token of visible ASCII');
      claims.ath = base64url(createHash('sha256').update(token, 'ascii').digest());
    }
    return signedBy(parts, { typ: 'dpop+jwt', jwk }, claims, options);
  }

  return { signJws, dpopProof };
}

// RFC 9110's token (a method), RFC 9449's NQCHAR (a nonce), and visible
// ASCII (an access token, whose ASCII the hash covers).
const tokenCharacter = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;
const nonceCharacter = /^[\x21\x23-\x5b\x5d-\x7e]+$/;
const visible = /^[\x21-\x7e]+$/;

function text(value, what, form, description) {
  if (typeof value !== 'string' || !form.test(value)) throw new TypeError(`${what} is not ${description}`);
  return value;
}

function method(htm) {
  return text(htm, 'htm', tokenCharacter, 'an HTTP method');
}

// An absolute http or https URI without query, fragment or user
// information, as it is given: a server compares it with its own.
function targetUri(htu) {
  text(htu, 'htu', visible, 'a URI of visible ASCII');
  if (htu.includes('?') || htu.includes('#')) throw new TypeError('htu has a query or a fragment');
  // WHATWG's parser reads a backslash as a slash; a server's may not.
  if (htu.includes('\\')) throw new TypeError('htu has a backslash');
  let url;
  try {
    url = new URL(htu);
  } catch {
    throw new TypeError('htu is not an absolute URI');
  }
  if ((url.protocol !== 'https:' && url.protocol !== 'http:') || url.host === '' || !/^https?:\/\//i.test(htu))
    throw new TypeError('htu is not an http or https URI');
  if (url.username !== '' || url.password !== '') throw new TypeError('htu has user information');
  return htu;
}

module.exports = { publicKeyJwk, verifySignature, signing, rawSignature };
