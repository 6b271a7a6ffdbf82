'use strict';
// EK certificates for the verifier: certificates as a server is given them,
// the path from an EK certificate through intermediates to an anchor that
// the server trusts, the EK certificate's own checks, and the TPM that it
// names. Every refusal is an AttestationFailed that names what failed.
//
// Node.js parses and verifies certificates (X509Certificate), but tells
// neither a key usage's bits, a path length constraint, which extensions
// are critical, nor a directory name's attributes; OpenSSL's own path
// building would want every anchor self-signed. Those few fields are read
// here from the certificate's DER, by a reader that refuses any byte that
// does not fit, and the path is built here; no package on npm does exactly
// this without a tree of dependencies.
const crypto = require('node:crypto');
const { AttestationFailed } = require('./failure.cjs');

const fail = (reason) => { throw new AttestationFailed(reason); };

// --- DER: just enough of it for a certificate's extensions.

const SEQUENCE = 0x30;
const SET = 0x31;
const BOOLEAN = 0x01;
const INTEGER = 0x02;
const BIT_STRING = 0x03;
const OCTET_STRING = 0x04;
const OID = 0x06;
const UTF8_STRING = 0x0c;
const PRINTABLE_STRING = 0x13;
const IA5_STRING = 0x16;
const UTC_TIME = 0x17;
const GENERALIZED_TIME = 0x18;
const EXPLICIT_0 = 0xa0;
const EXPLICIT_3 = 0xa3;
const DIRECTORY_NAME = 0xa4;

// The elements of `bytes` from `at` to `end`, each { tag, bytes } with its
// content; anything that does not fit refuses, naming `what`.
function elements(bytes, what, at = 0, end = bytes.length) {
  const out = [];
  while (at < end) {
    if (end - at < 2) fail(`${what} is not DER`);
    const tag = bytes[at];
    if ((tag & 0x1f) === 0x1f) fail(`${what} is not DER`);
    let length = bytes[at + 1];
    let start = at + 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      if (count === 0 || count > 3 || end - start < count) fail(`${what} is not DER`);
      length = 0;
      for (let i = 0; i < count; ++i) length = length * 256 + bytes[start + i];
      start += count;
    }
    if (end - start < length) fail(`${what} is not DER`);
    out.push({ tag, bytes: bytes.subarray(start, start + length) });
    at = start + length;
  }
  return out;
}

// A BOOLEAN's value. DER writes TRUE as FF and FALSE as 00; any other
// octet (01, which a lax writer means as TRUE) refuses, rather than being
// read as one or the other: a critical flag read as FALSE would let an
// extension that the verifier cannot honour through.
function booleanOf({ bytes }, what) {
  if (bytes.length !== 1 || (bytes[0] !== 0x00 && bytes[0] !== 0xff)) fail(`${what} has a BOOLEAN that is not DER`);
  return bytes[0] === 0xff;
}

// The content of the one element in `bytes`, which must be of `tag`.
function only(bytes, tag, what) {
  const found = elements(bytes, what);
  if (found.length !== 1 || found[0].tag !== tag) fail(`${what} is not DER of its kind`);
  return found[0].bytes;
}

function oidText(bytes, what) {
  if (bytes.length === 0 || bytes[bytes.length - 1] & 0x80) fail(`${what} is not an OID`);
  const arcs = [];
  let value = 0;
  for (const byte of bytes) {
    value = value * 128 + (byte & 0x7f);
    if (value > Number.MAX_SAFE_INTEGER) fail(`${what} is not an OID`);
    if (!(byte & 0x80)) {
      if (arcs.length > 0) arcs.push(value);
      else if (value < 80) arcs.push(Math.floor(value / 40), value % 40);
      else arcs.push(2, value - 80);
      value = 0;
    }
  }
  return arcs.join('.');
}

// A UTCTime or GeneralizedTime as DER writes it, in ms since the epoch.
function timeOf({ tag, bytes }, what) {
  const text = bytes.toString('latin1');
  const m = (tag === UTC_TIME ? /^(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/ : tag === GENERALIZED_TIME
    ? /^(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z$/ : null)?.exec(text);
  if (!m) fail(`${what}'s validity is not a time`);
  let year = Number(m[1]);
  if (tag === UTC_TIME) year += year < 50 ? 2000 : 1900;
  return Date.UTC(year, Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]));
}

// --- Certificates as a server is given them.

const base64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const pemBlock = /-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\s]*)-----END CERTIFICATE-----/g;

function fromDer(der, what) {
  let cert;
  try {
    cert = new crypto.X509Certificate(der);
  } catch {
    fail(`${what} is not a certificate`);
  }
  if (cert.raw.length !== der.length) fail(`${what} has bytes after it`);
  return cert;
}

// An X509Certificate of `value`: one already, DER bytes that hold it and
// nothing more, or one PEM block in text or in bytes, with any text around
// it (as the makers publish their certificates).
function certificateOf(value, what) {
  if (value instanceof crypto.X509Certificate) return value;
  let text;
  if (typeof value === 'string') {
    text = value;
  } else if (value instanceof Uint8Array) {
    const bytes = Buffer.from(value.buffer, value.byteOffset, value.byteLength);
    if (bytes[0] === SEQUENCE) return fromDer(bytes, what);
    text = bytes.toString('latin1');
  } else {
    fail(`${what} is not a certificate`);
  }
  const blocks = [...text.matchAll(pemBlock)];
  if (blocks.length > 1) fail(`${what} holds more than one certificate`);
  const body = blocks.length === 1 ? blocks[0][1].replace(/\s/g, '') : '';
  if (body === '' || !base64.test(body)) fail(`${what} is not a certificate`);
  return fromDer(Buffer.from(body, 'base64'), what);
}

// `values` (an array, or nothing where `optional`), each a certificate,
// at most `most` of them; each named as `one` and its index.
function certificatesOf(values, what, one, { optional = false, most = Infinity } = {}) {
  if ((values === undefined || values === null) && optional) return [];
  if (!Array.isArray(values)) fail(`${what} is not an array of certificates`);
  if (values.length > most) fail(`${what} holds more than ${most} certificates`);
  return values.map((value, i) => certificateOf(value, `${one} ${i}`));
}

// --- What the verifier reads of a certificate.

const EXTENSIONS = {
  subjectDirectoryAttributes: '2.5.29.9',
  subjectKeyIdentifier: '2.5.29.14',
  keyUsage: '2.5.29.15',
  subjectAltName: '2.5.29.17',
  basicConstraints: '2.5.29.19',
  certificatePolicies: '2.5.29.32',
  authorityKeyIdentifier: '2.5.29.35',
  extendedKeyUsage: '2.5.29.37',
};
// The extensions that may be critical. Certificate policies are accepted
// without policy processing: the makers' CAs (Infineon's, STMicro's,
// Intel's) mark theirs critical, and a server that trusts a maker's CA
// takes its policy with it. Any other critical extension (name
// constraints, policy constraints) is one the verifier cannot honour, and
// refuses.
const UNDERSTOOD = new Set([EXTENSIONS.keyUsage, EXTENSIONS.subjectAltName,
  EXTENSIONS.basicConstraints, EXTENSIONS.certificatePolicies, EXTENSIONS.extendedKeyUsage,
  EXTENSIONS.subjectDirectoryAttributes, EXTENSIONS.subjectKeyIdentifier,
  EXTENSIONS.authorityKeyIdentifier]);

const KEY_ENCIPHERMENT = 2;
const KEY_AGREEMENT = 4;
const KEY_CERT_SIGN = 5;
const EK_PURPOSE = '2.23.133.8.1';
const TPM_MANUFACTURER = '2.23.133.2.1';
const TPM_MODEL = '2.23.133.2.2';
const TPM_VERSION = '2.23.133.2.3';

// How a reason names a certificate: its subject's common name, or its
// whole subject.
function nameOf(cert) {
  const cn = /(?:^|\n|\+ *)CN=([^\n+]+)/.exec(cert.subject ?? '');
  return cn ? cn[1].trim() : (cert.subject ?? '').replace(/\n/g, ', ') || 'a certificate without a subject';
}

// How a reason names a certificate's issuer: its common name, or the whole
// issuer name.
function issuerNameOf(cert) {
  const cn = /(?:^|\n|\+ *)CN=([^\n+]+)/.exec(cert.issuer ?? '');
  // Node.js escapes a comma of a value as RFC 4514 does.
  return cn ? cn[1].trim().replace(/\\,/g, ',') : (cert.issuer ?? '').replace(/\n/g, ', ') || 'without a name';
}

const readCache = new WeakMap();

// The fields of `cert` that the checks need, read once: its names as DER,
// its validity in ms, its extensions by OID, its basic constraints.
function read(cert, what) {
  const cached = readCache.get(cert);
  // The same certificate named the same way (the makers' sets, call after
  // call) is the same object.
  if (cached) return cached.what === what ? cached : { ...cached, what };
  const raw = cert.raw;
  const [tbs, signatureAlgorithm] = elements(only(raw, SEQUENCE, what), what);
  if (!tbs || tbs.tag !== SEQUENCE || signatureAlgorithm?.tag !== SEQUENCE) fail(`${what} is not DER of its kind`);
  const algorithm = elements(signatureAlgorithm.bytes, what)[0];
  if (algorithm?.tag !== OID) fail(`${what} is not DER of its kind`);
  const fields = elements(tbs.bytes, what);
  const versioned = fields[0]?.tag === EXPLICIT_0 ? 1 : 0;
  const [, , issuer, validity, subject, spki] = fields.slice(versioned);
  if (!spki || validity.tag !== SEQUENCE || issuer.tag !== SEQUENCE || subject.tag !== SEQUENCE ||
      spki.tag !== SEQUENCE)
    fail(`${what} is not DER of its kind`);
  const times = elements(validity.bytes, what);
  if (times.length !== 2) fail(`${what}'s validity is not a time`);
  const extensions = new Map();
  const tagged = fields.find((f) => f.tag === EXPLICIT_3);
  for (const extension of tagged ? elements(only(tagged.bytes, SEQUENCE, what), what) : []) {
    if (extension.tag !== SEQUENCE) fail(`${what}'s extensions are not DER`);
    const parts = elements(extension.bytes, what);
    if (parts.length < 2 || parts[0].tag !== OID) fail(`${what}'s extensions are not DER`);
    const oid = oidText(parts[0].bytes, what);
    const value = parts[parts.length - 1];
    if (value.tag !== OCTET_STRING || parts.length > 3 || (parts.length === 3 && parts[1].tag !== BOOLEAN))
      fail(`${what}'s extension ${oid} is not DER`);
    const critical = parts.length === 3 && booleanOf(parts[1], `${what}'s extension ${oid}`);
    if (extensions.has(oid)) fail(`${what} has extension ${oid} twice`);
    extensions.set(oid, { critical, value: value.bytes });
  }
  const fieldsRead = {
    cert,
    issuer: issuer.bytes,
    subject: subject.bytes,
    // As Node.js prints them, which tells names equal whose attributes
    // are in another order (Nuvoton's).
    issuerText: cert.issuer,
    subjectText: cert.subject,
    spki: spki.bytes,
    signatureAlgorithm: oidText(algorithm.bytes, what),
    notBefore: timeOf(times[0], what),
    notAfter: timeOf(times[1], what),
    extensions,
  };
  Object.assign(fieldsRead, basicConstraints(fieldsRead, what));
  const named = { ...fieldsRead, what };
  readCache.set(cert, named);
  return named;
}

// { ca, pathLength }: a CA only where basic constraints say so.
function basicConstraints(c, what) {
  const extension = c.extensions.get(EXTENSIONS.basicConstraints);
  if (!extension) return { ca: false, pathLength: null };
  const parts = elements(only(extension.value, SEQUENCE, `${what}'s basic constraints`),
    `${what}'s basic constraints`);
  let ca = false;
  let pathLength = null;
  for (const part of parts) {
    if (part.tag === BOOLEAN) ca = booleanOf(part, `${what}'s basic constraints`);
    else if (part.tag === INTEGER && part.bytes.length >= 1 && part.bytes.length <= 2 &&
             !(part.bytes[0] & 0x80))
      pathLength = part.bytes.readUIntBE(0, part.bytes.length);
    else fail(`${what}'s basic constraints are not DER`);
  }
  return { ca, pathLength };
}

// The key usage bits, or null where the certificate has none.
function keyUsage(c) {
  const extension = c.extensions.get(EXTENSIONS.keyUsage);
  if (!extension) return null;
  const bits = only(extension.value, BIT_STRING, `${c.what}'s key usage`);
  if (bits.length < 1 || bits[0] > 7) fail(`${c.what}'s key usage is not DER`);
  return (bit) => 1 + (bit >> 3) < bits.length && ((bits[1 + (bit >> 3)] >> (7 - (bit & 7))) & 1) === 1;
}

// The extended key usage's purposes, or null where it has none.
function purposes(c) {
  const extension = c.extensions.get(EXTENSIONS.extendedKeyUsage);
  if (!extension) return null;
  return elements(only(extension.value, SEQUENCE, `${c.what}'s extended key usage`),
    `${c.what}'s extended key usage`).map((p) => {
    if (p.tag !== OID) fail(`${c.what}'s extended key usage is not DER`);
    return oidText(p.bytes, `${c.what}'s extended key usage`);
  });
}

// Why `c` cannot be on a path for its critical extensions, or null.
function unknownCritical(c, what) {
  for (const [oid, { critical }] of c.extensions)
    if (critical && !UNDERSTOOD.has(oid))
      return `${what} has a critical extension ${oid} that the verifier does not know`;
  return null;
}

// --- The EK certificate.

// The TPM's maker that an EK certificate's manufacturer attribute names:
// "id:" and the TCG's four-byte vendor ID in hex, of either case, whose
// bytes are its text ("STM ", "IFX\0"), trailing spaces and NULs trimmed;
// an ID whose bytes are not then printable ASCII, or are nothing, is kept as
// written (swtpm's, IBM's PCI vendor ID: "id:00001014") rather than turned
// into control characters. The helper's enroll names the TPM's own ID so
// (manufacturerText), and the check a certificate's (vendorId); the cases of
// testing/vendor-ids.json hold all three to the rule. null for a value of
// another form, which names no vendor ID.
function vendorText(attribute) {
  const id = /^id:([0-9A-Fa-f]{8})$/.exec(attribute);
  if (!id) return null;
  const text = Buffer.from(id[1], 'hex').toString('latin1').replace(/[ \0]+$/, '');
  return /^[\x20-\x7e]+$/.test(text) ? text : attribute;
}

// The TPM that the EK certificate names in its subject alternative name:
// a directory name with the TCG's attributes, each once. The manufacturer
// is a vendor ID, named by vendorText; the model is as written; the version
// is the hex digits after "id:".
function tpmOf(c) {
  const what = `${c.what}'s subject alternative name`;
  const extension = c.extensions.get(EXTENSIONS.subjectAltName);
  if (!extension) fail(`${c.what} names no TPM: it has no subject alternative name`);
  const found = {};
  for (const name of elements(only(extension.value, SEQUENCE, what), what)) {
    if (name.tag !== DIRECTORY_NAME) continue;
    for (const rdn of elements(only(name.bytes, SEQUENCE, what), what)) {
      if (rdn.tag !== SET) fail(`${what} is not DER`);
      for (const attribute of elements(rdn.bytes, what)) {
        const [type, value] = attribute.tag === SEQUENCE ? elements(attribute.bytes, what) : [];
        if (!type || type.tag !== OID || !value) fail(`${what} is not DER`);
        const oid = oidText(type.bytes, what);
        if (![TPM_MANUFACTURER, TPM_MODEL, TPM_VERSION].includes(oid)) continue;
        if (![UTF8_STRING, PRINTABLE_STRING, IA5_STRING].includes(value.tag))
          fail(`${what}'s attribute ${oid} is not text`);
        if (oid in found) fail(`${what} has attribute ${oid} twice`);
        found[oid] = value.bytes.toString('utf8');
      }
    }
  }
  for (const oid of [TPM_MANUFACTURER, TPM_MODEL, TPM_VERSION])
    if (!(oid in found)) fail(`${what} does not name the TPM's ${{ [TPM_MANUFACTURER]: 'manufacturer',
      [TPM_MODEL]: 'model', [TPM_VERSION]: 'version' }[oid]} (${oid})`);
  const manufacturer = vendorText(found[TPM_MANUFACTURER]);
  if (manufacturer === null) fail(`${what}'s TPM manufacturer is not "id:" and a four-byte vendor ID`);
  const version = /^id:([0-9A-Fa-f]+)$/.exec(found[TPM_VERSION]);
  if (!version) fail(`${what}'s TPM version is not "id:" and hex digits`);
  return {
    manufacturer,
    model: found[TPM_MODEL],
    version: version[1],
  };
}

// --- Keys and signatures.

const RSA_ENCRYPTION = '1.2.840.113549.1.1.1';
const RSAES_OAEP = '1.2.840.113549.1.1.7';

// The unsigned integer of a DER INTEGER's content, without its sign octet;
// a negative or not minimally written one refuses.
function unsignedOf(bytes, what) {
  if (bytes.length === 0 || bytes[0] & 0x80 || (bytes.length > 1 && bytes[0] === 0 && !(bytes[1] & 0x80)))
    fail(`${what} is not DER`);
  return bytes[0] === 0 ? bytes.subarray(1) : bytes;
}

const keyCache = new WeakMap();

// The key of the certificate `c` as a KeyObject. OpenSSL reads an RSA key
// only under rsaEncryption (or RSASSA-PSS); many Infineon and Nuvoton EK
// certificates write theirs under id-RSAES-OAEP (1.2.840.113549.1.1.7),
// whose SubjectPublicKeyInfo holds the same RSAPublicKey. Such a key's
// modulus and exponent are read here, and its OAEP parameters (which only
// say how to encrypt to it) are left aside: the TPM's own EK template says
// that.
function keyOf(c) {
  if (keyCache.has(c.cert)) return keyCache.get(c.cert);
  const what = `${c.what}'s key`;
  let key;
  const [algorithm, bits] = elements(c.spki, what);
  const oid = algorithm?.tag === SEQUENCE ? elements(algorithm.bytes, what)[0] : null;
  if (oid?.tag !== OID || bits?.tag !== BIT_STRING) fail(`${what} is not DER`);
  if (oidText(oid.bytes, what) === RSAES_OAEP) {
    if (bits.bytes[0] !== 0) fail(`${what} is not DER`);
    const parts = elements(only(bits.bytes.subarray(1), SEQUENCE, what), what);
    if (parts.length !== 2 || parts.some((p) => p.tag !== INTEGER)) fail(`${what} is not an RSA key`);
    const [n, e] = parts.map((p) => unsignedOf(p.bytes, what).toString('base64url'));
    try {
      key = crypto.createPublicKey({ format: 'jwk', key: { kty: 'RSA', n, e } });
    } catch {
      fail(`${what} is not a valid RSA key`);
    }
  } else {
    try {
      key = c.cert.publicKey;
    } catch {
      fail(`${what} is of a kind that the verifier cannot read`);
    }
  }
  keyCache.set(c.cert, key);
  return key;
}

// The signature algorithms that a certificate on a path may be signed
// with: RSA (PKCS #1 v1.5 or PSS) and ECDSA, with SHA-1 or SHA-2. SHA-1
// stays, since makers' chains of its time are signed with it (Infineon's
// IFX TPM EK intermediates, Nuvoton's NTC roots) and their TPMs are in use;
// what is weaker (MD5, MD4, MD2) or unknown refuses.
const SIGNATURES = new Map([
  ['1.2.840.113549.1.1.5', 'SHA-1 and RSA'],
  ['1.2.840.113549.1.1.11', 'SHA-256 and RSA'],
  ['1.2.840.113549.1.1.12', 'SHA-384 and RSA'],
  ['1.2.840.113549.1.1.13', 'SHA-512 and RSA'],
  ['1.2.840.113549.1.1.14', 'SHA-224 and RSA'],
  ['1.2.840.113549.1.1.10', 'RSASSA-PSS'],
  ['1.2.840.10045.4.1', 'ECDSA and SHA-1'],
  ['1.2.840.10045.4.3.1', 'ECDSA and SHA-224'],
  ['1.2.840.10045.4.3.2', 'ECDSA and SHA-256'],
  ['1.2.840.10045.4.3.3', 'ECDSA and SHA-384'],
  ['1.2.840.10045.4.3.4', 'ECDSA and SHA-512'],
]);
const WEAK_SIGNATURES = new Map([
  ['1.2.840.113549.1.1.2', 'MD2 and RSA'],
  ['1.2.840.113549.1.1.3', 'MD4 and RSA'],
  ['1.2.840.113549.1.1.4', 'MD5 and RSA'],
]);

// Why `c`'s signature cannot be trusted for its algorithm, or null.
function weakSignature(c) {
  if (SIGNATURES.has(c.signatureAlgorithm)) return null;
  const weak = WEAK_SIGNATURES.get(c.signatureAlgorithm);
  return weak ? `${c.what} is signed with ${weak}, which is too weak to trust`
    : `${c.what} is signed with an algorithm that the verifier does not accept (${c.signatureAlgorithm})`;
}

function describeKey(key) {
  const details = key.asymmetricKeyDetails ?? {};
  if (details.modulusLength) return `${key.asymmetricKeyType.toUpperCase()} ${details.modulusLength}`;
  if (details.namedCurve) return `EC ${details.namedCurve}`;
  return key.asymmetricKeyType.toUpperCase();
}

// Checks the EK certificate on its own, against the EK `ekKey` (a
// KeyObject of the EK's public area), and answers the TPM that it names.
// Where real EK certificates follow the TCG's EK credential profile, so
// does the check: an end-entity certificate; the EK's own key, RSA 2048 or
// P-256 (an RSA key under rsaEncryption or id-RSAES-OAEP); the EK purpose
// where there is an extended key usage; key encipherment (RSA), or key
// agreement or key encipherment (ECC), where there is a key usage; the
// TPM's maker, model and version in the subject alternative name. The
// profile's empty subject is not required (swtpm's certificates have
// "CN=unknown"), nor a critical subject alternative name: neither says
// anything about the key.
function checkEndorsementCertificate(cert, ekKey) {
  const c = read(cert, 'the endorsement certificate');
  if (c.ca) fail('the endorsement certificate is a CA\'s certificate, not an end entity\'s');
  const key = keyOf(c);
  const details = key.asymmetricKeyDetails ?? {};
  const rsa = key.asymmetricKeyType === 'rsa' && details.modulusLength === 2048;
  const ecc = key.asymmetricKeyType === 'ec' && details.namedCurve === 'prime256v1';
  if (!rsa && !ecc)
    fail(`the endorsement certificate's key is ${describeKey(key)}, not RSA 2048 or P-256`);
  if (!key.equals(ekKey)) fail('the endorsement certificate is not the endorsement key\'s');
  const eku = purposes(c);
  if (eku && !eku.includes(EK_PURPOSE))
    fail(`the endorsement certificate's extended key usage (${eku.join(', ')}) is not the EK's ` +
      `(${EK_PURPOSE})`);
  // An ECC EK's certificate may say keyEncipherment where the profile asks
  // keyAgreement: Intel's PTT ECC EKs do. What the EK can do is the TPM's
  // to say, in the public area's attributes, which the verifier checks.
  const usage = keyUsage(c);
  if (usage && !usage(KEY_ENCIPHERMENT) && (rsa || !usage(KEY_AGREEMENT)))
    fail(`the endorsement certificate's key usage does not allow ${rsa ? 'key encipherment'
      : 'key agreement or key encipherment'}`);
  const unknown = unknownCritical(c, c.what);
  if (unknown) fail(unknown);
  return tpmOf(c);
}

// --- The path.

// The most certificates between the EK certificate and its anchor. A
// maker's path has one or two (STMicro's RSA EKs: an intermediate, STM's
// root, then GlobalSign's); Intel's on-die CAs add three. The bound keeps
// a client's chain from making the search long. ostrel-device-key-check
// follows paths as long, from this line, which check/CMakeLists.txt reads:
// keep it `const MAX_INTERMEDIATES = N;`.
const MAX_INTERMEDIATES = 5;

// What a path may cost before anything on it is trusted. A client's chain
// could hold certificates of one issuer's name whose keys are slow to
// verify with, or that lead to a CA whose key is: each check is bounded by
// its key (an RSA key of at most 4096 bits, the largest of the makers'
// CAs, with an exponent of at most 2^31 - 1, as Go's x509 asks), and the
// call by the checks' cost, each counted as what its key costs against a
// P-256 key's check (about 45 µs): P-384 9, P-521 20, RSA by its size and
// exponent. A maker's costliest path (a P-384 CA under a P-521 root) costs
// 29, and one more check of a name that two of a CA's certificates share
// (a CA re-issued with the same key) fits.
const MAX_SIGNATURE_COST = 32;
const MAX_RSA_BITS = 4096;
const MAX_RSA_EXPONENT = 2n ** 31n - 1n;
const CURVE_COST = new Map([['prime256v1', 1], ['secp384r1', 9], ['secp521r1', 20]]);

// What a check with `key` costs, in P-256 checks: RSA's grows with the
// square of its size and with its exponent's length (2048 bits and 65537
// cost 1, 4096 bits 2); a curve other than the three is counted as P-521.
function costOf(key) {
  const details = key.asymmetricKeyDetails ?? {};
  if (key.asymmetricKeyType === 'rsa')
    return Math.ceil((details.modulusLength / 4096) ** 2 * details.publicExponent.toString(2).length / 17 * 2);
  if (key.asymmetricKeyType === 'ec') return CURVE_COST.get(details.namedCurve) ?? 20;
  return 1;
}

// Why the key of `issuer` is not one to check signatures with, or null.
function unfitKey(issuer, name) {
  let key;
  try {
    key = keyOf(issuer);
  } catch {
    return `${name}'s key is of a kind that the verifier cannot read`;
  }
  const details = key.asymmetricKeyDetails ?? {};
  if (key.asymmetricKeyType === 'rsa' && (details.modulusLength > MAX_RSA_BITS ||
      !(details.publicExponent <= MAX_RSA_EXPONENT)))
    return `${name}'s RSA key is beyond what the verifier checks signatures with ` +
      `(at most ${MAX_RSA_BITS} bits, an exponent of at most 2^31 - 1)`;
  return null;
}

const issuedBy = new WeakMap();
const signedWith = new WeakMap();

// Whether `issuer`'s key signed `child`, and `child` names it as its
// issuer; each pair verified once, and each key once for one child (the
// certificates of one CA's name and key are many to the verifier, one to
// the signature), each check counted in `budget`.
function signedBy(child, issuer, budget) {
  if (!child.issuer.equals(issuer.subject) &&
      !(child.issuerText !== undefined && child.issuerText === issuer.subjectText))
    return false;
  let known = issuedBy.get(child.cert);
  if (!known) issuedBy.set(child.cert, known = new WeakMap());
  if (known.has(issuer.cert)) return known.get(issuer.cert);
  let keys = signedWith.get(child.cert);
  if (!keys) signedWith.set(child.cert, keys = new Map());
  const spki = issuer.spki.toString('latin1');
  if (keys.has(spki)) {
    known.set(issuer.cert, keys.get(spki));
    return keys.get(spki);
  }
  const name = nameOf(issuer.cert);
  const unfit = unfitKey(issuer, name);
  let signed = false;
  if (unfit) {
    budget.reason ??= unfit;
  } else {
    budget.left -= costOf(keyOf(issuer));
    if (budget.left < 0)
      fail('the path from the endorsement certificate takes more signature checks than the verifier makes ' +
        `for one (a cost of ${MAX_SIGNATURE_COST}, a P-256 key's check being 1)`);
    try {
      signed = child.cert.verify(keyOf(issuer));
    } catch {
      signed = false;
    }
  }
  known.set(issuer.cert, signed);
  keys.set(spki, signed);
  return signed;
}

// Why `issuer` cannot be the issuer of `child` at `depth` (1 for the EK
// certificate's issuer) on a path, or null where it can: it must be a CA,
// with keyCertSign where it has a key usage, within its path length
// constraint, and in time; an intermediate, with no critical extension
// that the verifier does not know (the server vouches for its anchors).
// By default the child must have been issued before the issuer expired,
// whatever the time now: makers' CAs expire while their TPMs are still in
// use, and EK certificates carry odd dates. The child is not required to
// have been issued after the issuer's own notBefore: STMicro's ECC
// intermediate (notBefore 14 October 2015) is older than the certificate
// of its root that STMicro publishes (28 October 2015). With `at`, every
// certificate on the path must instead be valid at that time.
function unfit(child, issuer, depth, at, anchor) {
  const name = nameOf(issuer.cert);
  if (!issuer.ca) return `${name}, the issuer of ${child.what}, is not a CA`;
  if (!anchor) {
    const unknown = unknownCritical(issuer, name);
    if (unknown) return unknown;
  }
  const usage = keyUsage(issuer);
  if (usage && !usage(KEY_CERT_SIGN))
    return `${name}, the issuer of ${child.what}, may not sign certificates`;
  if (issuer.pathLength !== null && depth - 1 > issuer.pathLength)
    return `${name} allows ${issuer.pathLength} CAs below it, and the path has ${depth - 1}`;
  if (at === undefined) {
    if (child.notBefore > issuer.notAfter)
      return `${child.what} was issued after ${name}, its issuer, had expired`;
  } else {
    for (const c of [child, issuer]) {
      if (at < c.notBefore || at > c.notAfter)
        return `${c === child ? child.what : name} is not valid at ${new Date(at).toISOString()}`;
    }
  }
  return null;
}

// The path from `leaf` (the EK certificate, checked on its own) to one of
// `anchors`, through `makers` (the makers' intermediates) and
// `intermediates`: [leaf, ..., anchor]. Breadth first,
// so each certificate is reached by its shortest path, which is the most
// that any path constraint allows; each certificate on the path is met
// once. Where no path is found, the reason is the first one met: the
// issuer that was there but did not fit, or no issuer at all.
function pathOf(leaf, intermediates, anchors, at, makers = []) {
  const start = read(leaf, 'the endorsement certificate');
  const trusted = anchors.map((cert, i) => read(cert, `root ${i}`));
  const pool = [...makers.map((cert, i) => read(cert, `the makers' intermediate ${i}`)),
    ...intermediates.map((cert, i) => read(cert, `intermediate ${i}`))];
  const seen = new Set([leaf]);
  const budget = { left: MAX_SIGNATURE_COST, reason: null };
  let level = [[start]];
  let reason = null;
  let furthest = start;
  for (let depth = 1; level.length > 0; ++depth) {
    const next = [];
    for (const path of level) {
      const child = path[path.length - 1];
      const weak = weakSignature(child);
      if (weak) {
        reason ??= weak;
        continue;
      }
      for (const anchor of trusted) {
        if (!signedBy(child, anchor, budget)) continue;
        const why = unfit(child, anchor, depth, at, true);
        if (why === null) return [...path, anchor].map((c) => c.cert);
        reason ??= why;
      }
      for (const candidate of pool) {
        if (seen.has(candidate.cert) || !signedBy(child, candidate, budget)) continue;
        const why = unfit(child, candidate, depth, at, false);
        if (why !== null) {
          reason ??= why;
          continue;
        }
        if (depth > MAX_INTERMEDIATES) {
          reason ??= 'the path from the endorsement certificate to a trusted root is longer than ' +
            `${MAX_INTERMEDIATES} intermediates`;
          continue;
        }
        seen.add(candidate.cert);
        furthest = { ...candidate, what: nameOf(candidate.cert) };
        next.push([...path, furthest]);
      }
    }
    level = next;
  }
  const end = furthest === start ? 'the endorsement certificate itself' : furthest.what;
  fail(reason ?? budget.reason ?? `the endorsement certificate is not from a trusted root: its path ends at ${end}, ` +
    (furthest.issuer.equals(furthest.subject) ? 'which is self-signed and not a root'
      : `whose issuer ${issuerNameOf(furthest.cert)} is neither a root nor an intermediate`));
}

module.exports = { certificateOf, certificatesOf, checkEndorsementCertificate, pathOf, vendorText, MAX_INTERMEDIATES,
  MAX_SIGNATURE_COST };
