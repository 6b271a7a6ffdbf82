'use strict';
// What a TPM lacks, fetched by the server before it starts an enrollment:
// the EK certificate from its maker's service where the TPM keeps none
// (firmware TPMs: Intel's PTT and AMD's fTPM), and the issuers that the
// certificates' Authority Information Access names (caIssuers) where the
// TPM keeps too few of them. Nothing fetched is trusted here: startEnrollment
// verifies it as it verifies what the client sent, and the TPM's maker
// (enroll's `manufacturer`, the TPM's own claim) only chooses where to ask.
//
// Every fetch is bounded: at most MAX_ANSWER bytes an answer, FETCH_MS each,
// MAX_FETCHES and TOTAL_MS for the whole call, http and https only, and no
// address asked twice, so that AIA cannot lead round in a loop. A 404, an
// answer that is not a certificate, or none at all is no error: the
// enrollment comes back without what could not be had.

const crypto = require('node:crypto');
const { atDeadline } = require('./deadline.cjs');
const makers = require('./makers.cjs');
const { ALG_RSA, exponentOf, publicAreaOf } = require('./tpm_public.cjs');

const MAX_ANSWER = 64 * 1024;
const FETCH_MS = 5000;
const MAX_FETCHES = 8;
const TOTAL_MS = 15000;

// --- The EK's public area: what the makers' addresses are made of.

// The key of a TPMT_PUBLIC: { type: 'rsa', modulus, exponent } or
// { type: 'ecc', x, y }; null for anything else or for bytes that do not
// hold one (startEnrollment says why; there is nothing to look up here).
function endorsementKeyOf(area) {
  if (!(area instanceof Uint8Array)) return null;
  try {
    const key = publicAreaOf(Buffer.from(area.buffer, area.byteOffset, area.byteLength),
      'the endorsement key');
    return key.type === ALG_RSA
      ? { type: 'rsa', modulus: key.modulus, exponent: exponentOf(key) }
      : { type: 'ecc', x: key.x, y: key.y };
  } catch {
    return null;
  }
}

const sha256 = (...parts) => {
  const hash = crypto.createHash('sha256');
  for (const part of parts) hash.update(part);
  return hash.digest();
};

function exponentBytes(exponent, size) {
  const out = Buffer.alloc(size);
  out.writeUIntBE(exponent, 0, size);
  return out;
}

// Intel's EK certificate service: the SHA-256 of the RSA modulus and the
// exponent's 3 bytes (01 00 01), or of the ECC point's X and Y, in base64
// with the URL-safe alphabet, then URL-escaped ("=" as %3D): the form of
// tpm2-tools' tpm2_getekcertificate and of tpm2-tss's FAPI.
const INTEL_SERVICE = 'https://ekop.intel.com/ekcertservice/';
function intelAddresses(key) {
  let digest;
  if (key.type === 'rsa') {
    if (key.exponent !== 65537) return [];  // no published form for another exponent
    digest = sha256(key.modulus, exponentBytes(65537, 3));
  } else {
    digest = sha256(key.x, key.y);
  }
  const text = digest.toString('base64').replace(/\+/g, '-').replace(/\//g, '_');
  return [INTEL_SERVICE + encodeURIComponent(text)];
}

// AMD's fTPM service, under the address of AMD's own CAs' issuers. The
// digest is SHA-256 of 00 00 22 22, the exponent's 4 bytes and the modulus
// for RSA, or of 00 00 44 44 and the point's X and Y for ECC; public sources
// disagree on how it is written, so each form is asked in turn until one
// answers:
// - its first 16 bytes, 32 hex digits in lower case: tpm2-tools'
//   tools/tpm2_getekcertificate.c (encode_ek_public_amd) and tpm2-tss's
//   src/tss2-fapi/ifapi_get_web_cert.c (encode_ek_public);
// - the same in upper case: the form of the addresses under
//   https://ftpm.amd.com/pki/aia/ that AMD's certificates name
//   (".../264D39A23CEB5D5B49D610044EEBD121" for the AMDTPM root, as the
//   tests of github.com/loicsikidi/attest fetch it);
// - its first 8 bytes, 16 hex digits: what the comment beside that code in
//   tpm2-tools and tpm2-tss says ("AMD EK takes first 16 hex chars of
//   hash"), which the code itself does not do.
// No real AMD answer has confirmed one yet; the first that does should be
// kept alone.
const AMD_SERVICE = 'https://ftpm.amd.com/pki/aia/';
function amdAddresses(key) {
  const digest = key.type === 'rsa'
    ? sha256(Buffer.from([0x00, 0x00, 0x22, 0x22]), exponentBytes(key.exponent, 4), key.modulus)
    : sha256(Buffer.from([0x00, 0x00, 0x44, 0x44]), key.x, key.y);
  const half = digest.subarray(0, 16).toString('hex');
  return [AMD_SERVICE + half, AMD_SERVICE + half.toUpperCase(),
    AMD_SERVICE + digest.subarray(0, 8).toString('hex')];
}

const SERVICES = new Map([['INTC', { answer: 'intel', addresses: intelAddresses }],
  ['AMD', { answer: 'certificates', addresses: amdAddresses }]]);

// The addresses that the maker of `manufacturer` serves the EK
// certificate of `endorsementKey` (TPMT_PUBLIC) at, in the order to ask
// them; [] for a maker without a service or a key that none is made of.
function endorsementCertificateAddresses(endorsementKey, manufacturer) {
  const service = SERVICES.get(manufacturer);
  const key = endorsementKeyOf(endorsementKey);
  return service && key ? service.addresses(key) : [];
}

// --- What an answer holds.

// The elements of DER `bytes` from `at` to `end`, each { tag, start, content,
// end } (its header at `start`), or null where they do not fit. The package
// takes no dependency, and Node reads no PKCS#7: this is the little DER that
// a certs-only bundle needs.
function derElements(bytes, at = 0, end = bytes.length) {
  const out = [];
  while (at < end) {
    if (end - at < 2 || (bytes[at] & 0x1f) === 0x1f) return null;
    let length = bytes[at + 1];
    let content = at + 2;
    if (length & 0x80) {
      const count = length & 0x7f;
      if (count === 0 || count > 3 || end - content < count) return null;
      length = 0;
      for (let i = 0; i < count; ++i) length = length * 256 + bytes[content + i];
      content += count;
    }
    if (end - content < length) return null;
    out.push({ tag: bytes[at], start: at, content, end: content + length });
    at = content + length;
  }
  return out;
}

const SIGNED_DATA = Buffer.from('06092a864886f70d010702', 'hex');  // OID 1.2.840.113549.1.7.2

// The certificates of a PKCS#7 (CMS) SignedData, as a certs-only bundle
// holds them (RFC 8551's application/pkcs7-mime; certs-only): ContentInfo
// { signedData, [0] SignedData { version, digestAlgorithms,
// encapContentInfo, [0] IMPLICIT certificates, ... } }; null for anything
// else.
function pkcs7Certificates(der) {
  const top = derElements(der);
  if (top?.length !== 1 || top[0].tag !== 0x30) return null;
  const info = derElements(der, top[0].content, top[0].end);
  if (info?.length !== 2 || !der.subarray(info[0].start, info[0].end).equals(SIGNED_DATA) ||
      info[1].tag !== 0xa0) return null;
  const wrapped = derElements(der, info[1].content, info[1].end);
  if (wrapped?.length !== 1 || wrapped[0].tag !== 0x30) return null;
  const signedData = derElements(der, wrapped[0].content, wrapped[0].end);
  const certificates = signedData?.find((e) => e.tag === 0xa0);
  if (!certificates) return null;
  const each = derElements(der, certificates.content, certificates.end);
  return each ? each.filter((e) => e.tag === 0x30).map((e) => der.subarray(e.start, e.end)) : null;
}

function x509(der) {
  try {
    const certificate = new crypto.X509Certificate(der);
    return certificate.raw.length === der.length ? certificate : null;
  } catch {
    return null;
  }
}

const pemBlocks = (text, label) =>
  [...text.matchAll(new RegExp(`-----BEGIN ${label}-----([A-Za-z0-9+/=\\s]*)-----END ${label}-----`, 'g'))]
    .map((m) => Buffer.from(m[1].replace(/\s/g, ''), 'base64'));

// The certificates of an issuer's answer: DER of one certificate, PEM of
// one or more, or a PKCS#7 certs-only bundle in DER or PEM; [] for anything
// else.
function certificatesIn(body) {
  const one = x509(body);
  if (one) return [one];
  const bundle = pkcs7Certificates(body);
  if (bundle) return bundle.map(x509).filter(Boolean);
  const text = body.toString('latin1');
  const pem = pemBlocks(text, 'CERTIFICATE').map(x509).filter(Boolean);
  if (pem.length > 0) return pem;
  return pemBlocks(text, 'PKCS7').flatMap((der) => (pkcs7Certificates(der) ?? []).map(x509).filter(Boolean));
}

// Intel's answer: JSON {"pubhash": …, "certificate": …}, the certificate
// DER in base64 with the URL-safe alphabet (its "=" URL-escaped, as the
// service writes it).
function intelCertificate(body) {
  let answer;
  try {
    answer = JSON.parse(body.toString('utf8'));
  } catch {
    return certificatesIn(body)[0] ?? null;
  }
  if (typeof answer?.certificate !== 'string') return null;
  let text;
  try {
    text = decodeURIComponent(answer.certificate);
  } catch {
    return null;
  }
  if (!/^[A-Za-z0-9_\-+/]*={0,2}$/.test(text)) return null;
  return x509(Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64'));
}

// --- Fetching within the bounds.

// The body of `url` by `fetch`, or null: a status other than 2xx (a 404
// among them), an answer past MAX_ANSWER, or none within `ms` (the fetch is
// then aborted by its signal, and not waited for, whether or not the
// `fetch` heeds it).
async function fetchBody(fetch, url, ms) {
  const controller = new AbortController();
  let cancel;
  const late = new Promise((resolve) => {
    cancel = atDeadline(performance.now() + ms, () => { controller.abort(); resolve(null); });
  });
  const work = (async () => {
    const response = await fetch(url, { signal: controller.signal, redirect: 'follow' });
    if (!response || !response.ok) return null;
    const declared = Number(response.headers?.get?.('content-length'));
    if (declared > MAX_ANSWER) return null;
    if (!response.body?.getReader) {
      const whole = Buffer.from(await response.arrayBuffer());
      return whole.length <= MAX_ANSWER ? whole : null;
    }
    const reader = response.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > MAX_ANSWER) {
        controller.abort();
        reader.cancel().catch(() => {});
        return null;
      }
      parts.push(Buffer.from(value.buffer, value.byteOffset, value.byteLength));
    }
    return Buffer.concat(parts);
  })();
  try {
    return await Promise.race([work, late]);
  } catch {
    return null;
  } finally {
    cancel();
    work.catch(() => {});
  }
}

class Fetcher {
  constructor(fetch) {
    this.fetch = fetch;
    this.deadline = performance.now() + TOTAL_MS;
    this.asked = new Set();
  }

  // The body at `url`, or null: not http or https, asked before, past the
  // call's fetches or time, or no answer (fetchBody).
  async body(url) {
    let address;
    try {
      address = new URL(url);
    } catch {
      return null;
    }
    if (address.protocol !== 'http:' && address.protocol !== 'https:') return null;
    if (this.asked.has(address.href) || this.asked.size >= MAX_FETCHES) return null;
    const left = this.deadline - performance.now();
    if (left <= 0) return null;
    this.asked.add(address.href);
    return fetchBody(this.fetch, address.href, Math.min(FETCH_MS, left));
  }
}

// --- The path up from the EK certificate.

// The caIssuers addresses that `certificate`'s Authority Information Access
// names, as Node prints the extension (a value with characters that need
// it JSON-quoted).
function caIssuers(certificate) {
  const out = [];
  for (const line of (certificate.infoAccess ?? '').split('\n')) {
    const m = /^CA Issuers - URI:(.*)$/.exec(line);
    if (!m) continue;
    let value = m[1];
    if (value.startsWith('"')) {
      try {
        value = JSON.parse(value);
      } catch {
        continue;
      }
    }
    out.push(value);
  }
  return out;
}

const selfSigned = (certificate) => {
  if (!certificate.checkIssued(certificate)) return false;
  try {
    return certificate.verify(certificate.publicKey);
  } catch {
    return false;
  }
};

// `certificates` as X509Certificates, those that do not read left out.
function readable(certificates) {
  const out = [];
  for (const value of certificates ?? []) {
    if (value instanceof crypto.X509Certificate) {
      out.push(value);
      continue;
    }
    const bytes = typeof value === 'string' ? Buffer.from(value, 'latin1')
      : value instanceof Uint8Array ? Buffer.from(value.buffer, value.byteOffset, value.byteLength) : null;
    const found = bytes ? certificatesIn(bytes) : [];
    if (found.length === 1) out.push(found[0]);
  }
  return out;
}

// Resolves to a copy of `enrollment` (enroll's answer, as startEnrollment
// takes it) with what the server could fetch of what the TPM lacks:
// `endorsementCertificate` from the maker's service where it was absent,
// and `endorsementChain` extended by the issuers that the certificates'
// caIssuers name, from the EK certificate up, until a certificate of the
// makers' set (tpmMakers and its intermediates) or of the server's `roots`,
// or a self-signed one. The certificates added are DER. `fetch` is Node's
// global fetch by default.
async function completeEnrollment(enrollment, options) {
  if (typeof enrollment !== 'object' || enrollment === null)
    throw new TypeError('the enrollment is not an object');
  const { fetch = globalThis.fetch, roots } = options ?? {};
  if (typeof fetch !== 'function') throw new TypeError('the option fetch is not a function');
  const fetcher = new Fetcher(fetch);
  const completed = { ...enrollment, endorsementChain: [...(enrollment.endorsementChain ?? [])] };

  let certificate = readable(enrollment.endorsementCertificate == null ? [] : [enrollment.endorsementCertificate])[0];
  if (enrollment.endorsementCertificate == null) {
    const service = SERVICES.get(enrollment.manufacturer);
    for (const url of endorsementCertificateAddresses(enrollment.endorsementKey, enrollment.manufacturer)) {
      const body = await fetcher.body(url);
      if (body === null) continue;
      certificate = service.answer === 'intel' ? intelCertificate(body) : certificatesIn(body)[0];
      if (certificate) {
        completed.endorsementCertificate = certificate.raw;
        break;
      }
    }
  }
  if (!certificate) return completed;

  const ends = [...makers.tpmMakers, ...makers.tpmMakerIntermediates, ...readable(roots)];
  const known = readable(completed.endorsementChain);
  const seen = new Set([certificate.fingerprint256]);
  let current = certificate;
  const isEnd = (c) => ends.some((end) => end.fingerprint256 === c.fingerprint256 || c.checkIssued(end));
  while (!selfSigned(current) && !isEnd(current)) {
    let issuer = known.find((c) => !seen.has(c.fingerprint256) && current.checkIssued(c));
    if (!issuer) {
      for (const url of caIssuers(current)) {
        const body = await fetcher.body(url);
        issuer = body && certificatesIn(body).find((c) => !seen.has(c.fingerprint256) && current.checkIssued(c));
        if (issuer) break;
      }
      if (!issuer) break;
      completed.endorsementChain.push(issuer.raw);
    }
    seen.add(issuer.fingerprint256);
    current = issuer;
  }
  return completed;
}

module.exports = { completeEnrollment, endorsementCertificateAddresses, MAX_ANSWER, FETCH_MS, MAX_FETCHES,
  TOTAL_MS };
