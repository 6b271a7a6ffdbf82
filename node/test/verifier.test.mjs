// The verifier's EK certificates, without a TPM: the makers' set that the
// package carries, the EK certificates of two real TPMs against it, and
// chains that the test makes with openssl in the real certificates' shape
// (an empty subject, a critical subject alternative name with the TCG's
// attributes, the EK purpose; a root, an intermediate and the EK
// certificate), with a table of every refusal. Each enrollment's EK public
// area is the one that the default EK templates give for the
// certificate's key.
//
//   node --test verifier.test.mjs   (openssl on PATH)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate, createPublicKey, generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startEnrollment, AttestationFailed, tpmMakers, tpmMakerIntermediates } from '../attestation.mjs';
import { MAX_INTERMEDIATES, MAX_SIGNATURE_COST } from '../certificates.cjs';
import { attestationPublicOf, ekPublicOf } from './tpm_public.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makersFolder = join(here, '..', 'tpm-makers', 'roots');
const endorsement = join(here, 'endorsement');

// --- TPM structures of the enrollment.

function akPublic() {
  return attestationPublicOf(generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey.export({ format: 'jwk' }));
}
const attestationPublic = akPublic();

const enrollmentOf = (certificate, more = {}) => ({ attestationPublic,
  endorsementKey: ekPublicOf(new X509Certificate(certificate).publicKey), endorsementCertificate: certificate,
  ...more });

// The reason of the AttestationFailed that `f` throws; anything else fails.
function refusal(f, what) {
  try {
    f();
  } catch (e) {
    assert.ok(e instanceof AttestationFailed, `${what}: ${e?.stack ?? e}`);
    return e.reason;
  }
  assert.fail(`${what}: accepted`);
}

// DER as a TPM's NV index holds it: the certificate's own length taken
// from its header, the padding after it left behind.
function trimmed(der) {
  const n = der[1] & 0x7f;
  const length = der[1] & 0x80 ? der.readUIntBE(2, n) + 2 + n : der[1] + 2;
  return der.subarray(0, length);
}

// --- The two real EK certificates.

const stm = { manufacturer: 'STM', model: 'ST33HTPHAHB4', version: '00490004' };
const realRsaAsNv = readFileSync(join(endorsement, 'stm-rsa-2048-as-nv-holds-it.der'));
const reals = [
  ['RSA 2048', trimmed(realRsaAsNv)],
  ['ECC P-256', readFileSync(join(endorsement, 'stm-ecc-p256.der'))],
];
const selfSigned = tpmMakers.filter((c) => c.checkIssued(c) && c.verify(c.publicKey));

test('the real EK certificates chain to tpmMakers, and name their TPM', (t) => {
  for (const [what, der] of reals) {
    const started = startEnrollment(enrollmentOf(der), { roots: tpmMakers });
    assert.deepEqual(started.tpm, stm, what);
    assert.deepEqual(Object.keys(started.challenge).sort(), ['credentialBlob', 'encryptedSecret']);
    assert.ok(started.challenge.credentialBlob instanceof Uint8Array);
    assert.equal(started.challenge.encryptedSecret.length, what === 'RSA 2048' ? 2 + 256 : 2 + 2 * (2 + 32));
    assert.equal(started.expected.length, 32);
    t.diagnostic(`${what}: ${JSON.stringify(started.tpm)}`);
  }
  // As an NV index holds it, with the padding after the DER, it is not a
  // certificate: the helper trims it by its own length.
  assert.match(refusal(() => startEnrollment(enrollmentOf(realRsaAsNv), { roots: tpmMakers }),
    'padded'), /has bytes after it/);
});

test('the real EK certificates: the makers\' roots need the intermediates, from the set, the server or the TPM',
  (t) => {
    for (const [what, der] of reals) {
      const enrollment = enrollmentOf(der);
      const alone = refusal(() => startEnrollment(enrollment, { roots: tpmMakers, makerIntermediates: false }), what);
      assert.match(alone, /not from a trusted root: its path ends at the endorsement certificate itself, whose issuer STM TPM (EK|ECC) Intermediate CA 0[15] is neither/, what);
      t.diagnostic(`${what}, the roots alone: ${alone}`);
      assert.deepEqual(startEnrollment(enrollment, { roots: tpmMakers, makerIntermediates: false,
        intermediates: tpmMakerIntermediates }).tpm, stm, `${what}, the intermediates from the server`);
      assert.deepEqual(startEnrollment({ ...enrollment, endorsementChain: [...tpmMakerIntermediates.map((c) => c.raw)]
        .filter((raw) => new X509Certificate(der).checkIssued(new X509Certificate(raw))) },
      { roots: tpmMakers, makerIntermediates: false }).tpm, stm, `${what}, the intermediate as the TPM's own chain`);
    }
    // An intermediate is never an anchor: without GlobalSign's ECC root,
    // STMicro's ECC path ends at STM's ECC root, which it issued.
    const ecc = enrollmentOf(reals[1][1]);
    const withoutGlobalSign = selfSigned.filter((c) => !/GlobalSign Trusted Platform Module ECC Root CA/.test(c.subject));
    assert.equal(withoutGlobalSign.length, selfSigned.length - 1);
    const others = [...tpmMakers, ...tpmMakerIntermediates].filter((c) => !selfSigned.includes(c));
    const far = refusal(() => startEnrollment(ecc, { roots: withoutGlobalSign, makerIntermediates: false,
      intermediates: others }), 'ECC');
    assert.match(far, /ends at STM TPM ECC Root CA 01, whose issuer GlobalSign Trusted Platform Module ECC Root CA is neither a root nor an intermediate$/);
    t.diagnostic(`ECC P-256, the self-signed roots but GlobalSign's ECC root, every other as an intermediate: ${far}`);
  });

test('the documents give the path\'s length that the verifier and the check command hold', () => {
  const docs = join(here, '..', '..', 'doc');
  const figure = (file, pattern) => Number(pattern.exec(readFileSync(join(docs, file), 'utf8').replace(/\s+/g, ' '))?.[1]);
  assert.equal(figure('attestation.md', /The path holds at most (\d+) intermediates/), MAX_INTERMEDIATES);
  assert.equal(figure('ostrel-device-key-check.1', /the path holds at most (\d+) intermediates/), MAX_INTERMEDIATES);
});

test('an attestation key whose point is not on P-256 is refused at startEnrollment', () => {
  const off = Buffer.from(attestationPublic);
  off[off.length - 1] ^= 0x01;  // y, which then fits x on the curve at no other value
  assert.match(refusal(() => startEnrollment(enrollmentOf(reals[0][1], { attestationPublic: off }),
    { roots: tpmMakers }), 'off the curve'), /^the attestation key is not a valid public key$/);
  assert.deepEqual(startEnrollment(enrollmentOf(reals[0][1]), { roots: tpmMakers }).tpm, stm, 'on it');
});

test('no byte of a real EK certificate can change without an AttestationFailed', () => {
  for (const [what, der] of reals) {
    const enrollment = enrollmentOf(der);
    for (let at = 0; at < der.length; ++at) {
      const changed = Buffer.from(der);
      changed[at] ^= 0x01;
      refusal(() => startEnrollment({ ...enrollment, endorsementCertificate: changed }, { roots: tpmMakers }),
        `${what}, byte ${at}`);
    }
  }
});

test('certificates are taken as DER, PEM text, and PEM in bytes, with text around it', () => {
  const [, ekDer] = reals[0];
  const files = readdirSync(makersFolder).filter((n) => n.endsWith('.pem'));
  const asRead = files.map((n) => readFileSync(join(makersFolder, n)));
  const pemOf = (der) => new X509Certificate(der).toString();
  const offset = (der) => {
    const room = new Uint8Array(der.length + 3);
    room.set(der, 3);
    return room.subarray(3);
  };
  const forms = [
    ['DER in a Buffer', (der) => der],
    ['DER in a Uint8Array at an offset of its buffer', offset],
    ['PEM text', pemOf],
    ['PEM in a Buffer', (der) => Buffer.from(pemOf(der))],
    ['PEM in a Uint8Array', (der) => new Uint8Array(Buffer.from(pemOf(der)))],
    ['PEM with text around it', (der) => `Certificate:\n    Data: a maker's dump\n${pemOf(der)}\nmore words\n`],
    ['PEM with CRLF', (der) => pemOf(der).replace(/\n/g, '\r\n')],
  ];
  for (const [what, form] of forms) {
    assert.deepEqual(startEnrollment(enrollmentOf(ekDer, { endorsementCertificate: form(ekDer) }),
      { roots: tpmMakers.map((c) => form(c.raw)) }).tpm, stm, what);
  }
  // The makers' files as fs.readFileSync gives them, and as text.
  assert.deepEqual(startEnrollment(enrollmentOf(ekDer), { roots: asRead }).tpm, stm, 'the files\' bytes');
  assert.deepEqual(startEnrollment(enrollmentOf(ekDer), { roots: asRead.map((b) => b.toString('utf8')) }).tpm, stm,
    'the files\' text');
});

// --- Chains of the test's own, made with openssl.

const work = mkdtempSync(join(tmpdir(), 'ostrel-verifier-'));
const openssl = (...args) => execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
writeFileSync(join(work, 'ca.cnf'), `oid_section = oids
[oids]
tpmManufacturer = 2.23.133.2.1
tpmModel = 2.23.133.2.2
tpmVersion = 2.23.133.2.3
[ca]
default_ca = ca_default
[ca_default]
database = ${work}/index.txt
new_certs_dir = ${work}
serial = ${work}/serial
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = no
[anything]
commonName = optional
`);
writeFileSync(join(work, 'index.txt'), '');
writeFileSync(join(work, 'serial'), '1000\n');

let made = 0;
const keyCache = new Map();
// A private key of `kind`, one for each kind and `use`.
function keyOf(kind, use = '') {
  const id = `${kind}${use}`;
  if (keyCache.has(id)) return keyCache.get(id);
  const file = `key-${++made}.pem`;
  const kinds = {
    rsa: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
    rsa3072: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:3072'],
    rsa4096: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:4096'],
    p521: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-521'],
    p256: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'],
    p384: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384'],
    brainpool: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:brainpoolP256r1'],
    'rsa-pss': ['-algorithm', 'RSA-PSS', '-pkeyopt', 'rsa_keygen_bits:2048'],
    ed25519: ['-algorithm', 'ED25519'],
  };
  if (kind === 'dsa') {
    openssl('genpkey', '-genparam', '-algorithm', 'DSA', '-pkeyopt', 'dsa_paramgen_bits:2048', '-out', `${file}.params`);
    openssl('genpkey', '-paramfile', `${file}.params`, '-out', file);
  } else {
    openssl('genpkey', ...kinds[kind], '-out', file);
  }
  keyCache.set(id, file);
  return file;
}

const tpmSan = '[tpm]\ntpmManufacturer = id:53544D20\ntpmModel = ST33HTPHAHB4\ntpmVersion = id:00490004\n';

// A certificate for `key` with `subject`, issued by `issuer` (or by
// itself), valid from `from` to `to`, with the extensions of `extensions`
// (an openssl section's lines, and any sections they name).
function issue({ key, subject = '/', issuer = null, extensions, from = '20150101000000Z', to = '20450101000000Z',
  md = 'sha256' }) {
  const name = `cert-${++made}`;
  writeFileSync(join(work, `${name}.ext`), `[ext]\n${extensions}`);
  openssl('req', '-new', '-key', key, '-subj', subject, '-out', `${name}.csr`);
  const signer = issuer ? ['-cert', issuer.file, '-keyfile', issuer.key] : ['-selfsign', '-keyfile', key];
  openssl('ca', '-batch', '-notext', '-config', 'ca.cnf', ...signer, '-md', md, '-in', `${name}.csr`, '-out', `${name}.pem`,
    '-startdate', from, '-enddate', to, '-extfile', `${name}.ext`, '-extensions', 'ext');
  const pem = readFileSync(join(work, `${name}.pem`), 'utf8');
  return { file: `${name}.pem`, key, pem, der: new X509Certificate(pem).raw };
}

// `der` with the bytes `from` (hex, once in it) written as `to`: a BOOLEAN
// TRUE as 01. Its signature no longer holds, which matters not: the
// verifier reads a certificate's fields before it checks any signature.
function booleanOne(der, from, to) {
  const hex = Buffer.from(der).toString('hex');
  assert.equal(hex.split(from).length, 2, `${from} once`);
  return Buffer.from(hex.replace(from, to), 'hex');
}

// A CA certificate in `subject`'s name for `key`'s modulus with the
// exponent that `exponent(n)` gives, self-signed by `key` (openssl puts the
// public key in as it is given).
function hostileCa(key, exponent, subject) {
  const jwk = createPublicKey(readFileSync(join(work, key))).export({ format: 'jwk' });
  const n = BigInt(`0x${Buffer.from(jwk.n, 'base64url').toString('hex')}`);
  let e = exponent(n).toString(16);
  if (e.length % 2) e = `0${e}`;
  const file = `hostile-${++made}`;
  writeFileSync(join(work, `${file}.key`), createPublicKey({ format: 'jwk', key: { kty: 'RSA', n: jwk.n,
    e: Buffer.from(e, 'hex').toString('base64url') } }).export({ format: 'pem', type: 'spki' }));
  writeFileSync(join(work, `${file}.ext`), `[ext]\n${caExtensions()}`);
  openssl('x509', '-new', '-subj', subject, '-key', key, '-force_pubkey', `${file}.key`, '-days', '3650',
    '-extfile', `${file}.ext`, '-extensions', 'ext', '-outform', 'DER', '-out', `${file}.der`);
  return readFileSync(join(work, `${file}.der`));
}

const caExtensions = ({ ca = 'true', pathlen = null, usage = 'keyCertSign, cRLSign', more = '' } = {}) =>
  `basicConstraints = critical, CA:${ca}${pathlen === null ? '' : `, pathlen:${pathlen}`}\n` +
  `${usage ? `keyUsage = critical, ${usage}\n` : ''}${more}`;
// The real EK certificates' extensions, each replaceable.
function ekExtensions({ kind = 'rsa', ca = 'false', usage, purpose = '2.23.133.8.1', san = true, more = '' } = {}) {
  const keyUsage = usage ?? (kind === 'rsa' ? 'keyEncipherment' : 'keyAgreement');
  return `basicConstraints = critical, CA:${ca}\n${keyUsage ? `keyUsage = critical, ${keyUsage}\n` : ''}` +
    `${purpose ? `extendedKeyUsage = ${purpose}\n` : ''}${san ? 'subjectAltName = critical, dirName:tpm\n' : ''}` +
    `certificatePolicies = 2.5.29.32.0\n${more}${san === true ? tpmSan : san || ''}`;
}

const root = issue({ key: keyOf('p256', 'root'), subject: '/CN=Test TPM Root CA', extensions: caExtensions() });
const intermediate = issue({ key: keyOf('rsa', 'intermediate'), subject: '/CN=Test TPM Intermediate CA',
  issuer: root, extensions: caExtensions({ more: 'certificatePolicies = critical, 2.5.29.32.0\n' }),
  from: '20160101000000Z', to: '20360101000000Z' });
const ek = (options = {}, issuer = intermediate, dates = {}) => issue({ key: keyOf(options.kind ?? 'rsa', 'ek'),
  issuer, extensions: ekExtensions(options), from: '20180711000000Z', to: '20280711000000Z', ...dates });
const rsaEk = ek();
const eccEk = ek({ kind: 'p256' });
// An EK certificate dated before its intermediate CA.
const early = ek({}, intermediate, { from: '20100101000000Z' });
const anchored = { roots: [root.pem], intermediates: [intermediate.pem] };

test('a chain in the real certificates\' shape, through the intermediate or the TPM\'s own chain', (t) => {
  for (const [what, cert] of [['RSA', rsaEk], ['ECC', eccEk]]) {
    assert.deepEqual(startEnrollment(enrollmentOf(cert.der), anchored).tpm, stm, what);
    assert.deepEqual(startEnrollment(enrollmentOf(cert.der, { endorsementChain: [intermediate.der] }),
      { roots: [root.pem] }).tpm, stm, `${what}, the intermediate from the TPM`);
    for (const at of ['2018-07-11T00:00:00Z', '2024-01-01T00:00:00Z', '2028-07-11T00:00:00Z'])
      assert.deepEqual(startEnrollment(enrollmentOf(cert.der), { ...anchored, at: new Date(at) }).tpm, stm,
        `${what} at ${at}`);
  }
  // An intermediate that is also an anchor ends the path there.
  assert.deepEqual(startEnrollment(enrollmentOf(rsaEk.der), { roots: [intermediate.der] }).tpm, stm);
  // An anchor need not be self-signed.
  const crossed = issue({ key: keyOf('p256', 'root'), subject: '/CN=Test TPM Root CA', issuer: intermediate,
    extensions: caExtensions() });
  assert.deepEqual(startEnrollment(enrollmentOf(rsaEk.der), { roots: [crossed.pem],
    intermediates: [intermediate.pem] }).tpm, stm);
  // An ECC EK's key usage may be keyEncipherment, as Intel's PTT writes
  // it, or both.
  for (const usage of ['keyEncipherment', 'keyAgreement, keyEncipherment'])
    assert.deepEqual(startEnrollment(enrollmentOf(ek({ kind: 'p256', usage }).der), anchored).tpm, stm, usage);
  // Signed with SHA-1, as makers' older chains are.
  assert.deepEqual(startEnrollment(enrollmentOf(ek({}, intermediate, { md: 'sha1' }).der), anchored).tpm, stm, 'SHA-1');
  // Issued after the issuer's own notBefore is not asked (see the real
  // ECC certificate's path).
  assert.deepEqual(startEnrollment(enrollmentOf(early.der), anchored).tpm, stm);
  t.diagnostic('RSA and ECC EK certificates accepted');
});

test('every refusal of an EK certificate names what failed', (t) => {
  const chain = (length, ca = {}) => {
    const out = [];
    let issuer = root;
    for (let i = 0; i < length; ++i) {
      issuer = issue({ key: keyOf('p256', `link${i}`), subject: `/CN=Test TPM Link CA ${i}`, issuer,
        extensions: caExtensions(ca) });
      out.push(issuer);
    }
    return out;
  };
  const long = chain(6);
  const longEk = ek({}, long[5]);
  const fits = chain(5);
  const fitsEk = ek({}, fits[4]);
  const constrained = issue({ key: keyOf('p256', 'constrained'), subject: '/CN=Test TPM Constrained CA', issuer: root,
    extensions: caExtensions({ pathlen: 0 }) });
  const below = issue({ key: keyOf('p256', 'below'), subject: '/CN=Test TPM Below CA', issuer: constrained,
    extensions: caExtensions() });
  const noCa = issue({ key: keyOf('p256', 'noca'), subject: '/CN=Test TPM Not A CA', issuer: root,
    extensions: caExtensions({ ca: 'false', usage: 'digitalSignature, keyCertSign' }) });
  const noCertSign = issue({ key: keyOf('p256', 'nocertsign'), subject: '/CN=Test TPM No Cert Sign', issuer: root,
    extensions: caExtensions({ usage: 'digitalSignature, cRLSign' }) });
  const constrainedNames = issue({ key: keyOf('p256', 'names'), subject: '/CN=Test TPM Named CA', issuer: root,
    extensions: caExtensions({ more: 'nameConstraints = critical, permitted;dirName:permitted\n[permitted]\nCN = x\n' }) });
  const expired = issue({ key: keyOf('p256', 'expired'), subject: '/CN=Test TPM Expired CA', issuer: root,
    extensions: caExtensions(), from: '20150101000000Z', to: '20200101000000Z' });
  const outlasting = issue({ key: keyOf('p256', 'outlasting'), subject: '/CN=Test TPM Outlasting CA', issuer: root,
    extensions: caExtensions(), from: '20160101000000Z', to: '20500101000000Z' });
  const selfRoot = issue({ key: keyOf('p256', 'impostor'), subject: '/CN=Test TPM Impostor Root',
    extensions: caExtensions() });
  const alone = { roots: [root.pem] };
  const pem = rsaEk.pem;
  const md5Intermediate = issue({ key: keyOf('rsa', 'md5'), subject: '/CN=Test TPM MD5 CA', issuer: intermediate,
    extensions: caExtensions(), md: 'md5' });
  // An EK certificate under an RSA 3072 CA, and certificates in that CA's
  // name whose keys would be slow to verify with: an exponent of n - 2,
  // and RSA 4096 with the largest exponent allowed.
  const target = issue({ key: keyOf('rsa3072', 'target'), subject: '/CN=Test TPM Hostile Target CA', issuer: root,
    extensions: caExtensions() });
  const hostileEk = ek({}, target);
  const hostile = { exponent: hostileCa(keyOf('rsa3072', 'target'), (n) => n - 2n, '/CN=Test TPM Hostile Target CA') };
  // A client's own CA in 8 certificates of one name and key, which name a
  // P-521 root as their issuer: each costs that root's slow check.
  const p521Root = issue({ key: keyOf('p521', 'p521'), subject: '/CN=Test TPM P-521 Root', extensions: caExtensions() });
  const standIn = issue({ key: keyOf('p256', 'own'), subject: '/CN=Test TPM P-521 Root', extensions: caExtensions() });
  const ownCas = Array.from({ length: 8 }, () => issue({ key: keyOf('p256', 'own'), subject: '/CN=Test TPM Own CA',
    issuer: standIn, extensions: caExtensions() }));
  const ownEk = ek({}, ownCas[0]);
  const rows = [
    ['a CA certificate as the EK certificate', () => enrollmentOf(ek({ ca: 'true' }).der), anchored,
      /is a CA's certificate/],
    ['an intermediate without CA rights', () => enrollmentOf(ek({}, noCa).der),
      { ...alone, intermediates: [noCa.pem] }, /Test TPM Not A CA, the issuer of the endorsement certificate, is not a CA/],
    ['an intermediate without keyCertSign', () => enrollmentOf(ek({}, noCertSign).der),
      { ...alone, intermediates: [noCertSign.pem] }, /No Cert Sign, the issuer .* may not sign certificates/],
    ['a path longer than the bound', () => enrollmentOf(longEk.der),
      { ...alone, intermediates: long.map((c) => c.pem) }, new RegExp(`longer than ${MAX_INTERMEDIATES} intermediates`)],
    ['a path longer than a CA\'s path length constraint', () => enrollmentOf(ek({}, below).der),
      { ...alone, intermediates: [constrained.pem, below.pem] }, /Constrained CA allows 0 CAs below it, and the path has 1/],
    ['a critical extension that the verifier does not know, on an intermediate',
      () => enrollmentOf(ek({}, constrainedNames).der), { ...alone, intermediates: [constrainedNames.pem] },
      /critical extension 2\.5\.29\.30/],
    ['a critical extension that the verifier does not know, on the EK certificate',
      () => enrollmentOf(ek({ more: 'nameConstraints = critical, permitted;dirName:permitted\n[permitted]\nCN = x\n' }).der),
      anchored, /endorsement certificate has a critical extension 2\.5\.29\.30/],
    ['a TLS purpose', () => enrollmentOf(ek({ purpose: 'serverAuth' }).der), anchored,
      /extended key usage \(1\.3\.6\.1\.5\.5\.7\.3\.1\) is not the EK's/],
    ['a TLS purpose beside nothing else of the EK\'s', () => enrollmentOf(ek({ purpose: 'serverAuth, clientAuth' }).der),
      anchored, /extended key usage/],
    ['a critical flag written 01, not FF', () => enrollmentOf(booleanOne(ek({ more: '1.2.3.4 = critical, ASN1:UTF8String:x\n' }).der,
      '06032a0304' + '0101ff', '06032a0304' + '010101')), anchored, /extension 1\.2\.3\.4 has a BOOLEAN that is not DER/],
    ['an intermediate\'s cA written 01, not FF', () => enrollmentOf(rsaEk.der),
      { ...alone, intermediates: [booleanOne(intermediate.der, '300301' + '01ff', '300301' + '0101')] },
      /intermediate 0's basic constraints has a BOOLEAN that is not DER/],
    ['an EK certificate signed with MD5', () => enrollmentOf(ek({}, intermediate, { md: 'md5' }).der), anchored,
      /endorsement certificate is signed with MD5 and RSA, which is too weak to trust/],
    ['an intermediate signed with MD5', () => enrollmentOf(ek({}, md5Intermediate).der),
      { ...alone, intermediates: [intermediate.pem, md5Intermediate.pem] }, /Test TPM MD5 CA is signed with MD5 and RSA, which is too weak/],
    ['an issuer\'s RSA exponent beyond 2^31 - 1, 8 times in the TPM\'s chain', () => enrollmentOf(hostileEk.der,
      { endorsementChain: Array(8).fill(hostile.exponent) }), alone,
      /Test TPM Hostile Target CA's RSA key is beyond what the verifier checks signatures with/],
    ['more signature checks than the bound, through the TPM\'s chain',
      () => enrollmentOf(ownEk.der, { endorsementChain: ownCas.map((c) => c.der) }), { roots: [p521Root.pem] },
      new RegExp(`takes more signature checks than the verifier makes for one \\(a cost of ${MAX_SIGNATURE_COST}, `)],
    ['an RSA key usage without key encipherment', () => enrollmentOf(ek({ usage: 'digitalSignature' }).der),
      anchored, /does not allow key encipherment/],
    ['an ECC key usage without key agreement or key encipherment',
      () => enrollmentOf(ek({ kind: 'p256', usage: 'digitalSignature' }).der), anchored,
      /does not allow key agreement or key encipherment$/],
    ['a certificate issued after its issuer expired', () => enrollmentOf(ek({}, expired, { from: '20200101000001Z' }).der),
      { ...alone, intermediates: [expired.pem] }, /issued after Test TPM Expired CA, its issuer, had expired/],
    ['an intermediate issued after its root expired', () => enrollmentOf(rsaEk.der),
      { roots: [issue({ key: keyOf('p256', 'root'), subject: '/CN=Test TPM Root CA', extensions: caExtensions(),
        from: '20100101000000Z', to: '20150601000000Z' }).pem], intermediates: [intermediate.pem] },
      /Test TPM Intermediate CA was issued after Test TPM Root CA, its issuer, had expired/],
    ['at, after the EK certificate\'s validity', () => enrollmentOf(rsaEk.der),
      { ...anchored, at: new Date('2028-07-11T00:00:01Z') }, /endorsement certificate is not valid at 2028-07-11T00:00:01/],
    ['at, before the EK certificate\'s validity', () => enrollmentOf(rsaEk.der),
      { ...anchored, at: new Date('2018-07-10T23:59:59Z') }, /endorsement certificate is not valid at 2018-07-10/],
    ['at, after the intermediate\'s validity', () => enrollmentOf(early.der),
      { ...anchored, at: new Date('2015-06-01T00:00:00Z') }, /Intermediate CA is not valid at 2015-06-01/],
    ['at, after the root\'s validity', () => enrollmentOf(ek({}, outlasting, { to: '20500101000000Z' }).der),
      { roots: [root.pem], intermediates: [outlasting.pem], at: new Date('2046-01-01T00:00:00Z') },
      /Test TPM Root CA is not valid at 2046-01-01/],
    ['at, not a Date', () => enrollmentOf(rsaEk.der), { ...anchored, at: '2024-01-01' }, /at is not a valid Date/],
    ['at, an invalid Date', () => enrollmentOf(rsaEk.der), { ...anchored, at: new Date(NaN) }, /at is not a valid Date/],
    ...['rsa-pss', 'dsa', 'ed25519', 'p384', 'brainpool', 'rsa3072'].map((kind) => [`a key of another kind: ${kind}`,
      () => enrollmentOf(rsaEk.der, { endorsementCertificate: ek({ kind, usage: '' }).der }), anchored,
      /endorsement certificate's key is .*, not RSA 2048 or P-256/]),
    ['a certificate of another key', () => enrollmentOf(rsaEk.der, { endorsementKey: enrollmentOf(eccEk.der).endorsementKey }),
      anchored, /not the endorsement key's/],
    ['no subject alternative name', () => enrollmentOf(ek({ san: false }).der), anchored, /names no TPM/],
    ['a subject alternative name without the version', () => enrollmentOf(ek({ san: '[tpm]\ntpmManufacturer = id:53544D20\ntpmModel = ST33HTPHAHB4\n' }).der),
      anchored, /does not name the TPM's version \(2\.23\.133\.2\.3\)/],
    ['a manufacturer that is not a vendor ID', () => enrollmentOf(ek({ san: '[tpm]\ntpmManufacturer = STM\ntpmModel = x\ntpmVersion = id:01\n' }).der),
      anchored, /manufacturer is not "id:" and a four-byte vendor ID/],
    ['the intermediate missing', () => enrollmentOf(rsaEk.der), alone,
      /not from a trusted root: its path ends at the endorsement certificate itself, whose issuer Test TPM Intermediate CA is neither a root nor an intermediate$/],
    ['the root missing', () => enrollmentOf(rsaEk.der), { roots: [selfRoot.pem], intermediates: [intermediate.pem] },
      /not from a trusted root: its path ends at Test TPM Intermediate CA, whose issuer Test TPM Root CA is neither a root nor an intermediate$/],
    ['the TPM\'s own chain as an anchor', () => enrollmentOf(ek({}, selfRoot).der, { endorsementChain: [selfRoot.der] }),
      alone, /not from a trusted root: its path ends at Test TPM Impostor Root, which is self-signed and not a root$/],
    ['a chain that is not an array', () => enrollmentOf(rsaEk.der, { endorsementChain: intermediate.der }), alone,
      /endorsement chain is not an array/],
    ['a chain of more than 8 certificates', () => enrollmentOf(rsaEk.der,
      { endorsementChain: Array(9).fill(intermediate.der) }), alone, /more than 8 certificates/],
    ['a chain\'s certificate that is none', () => enrollmentOf(rsaEk.der, { endorsementChain: [Buffer.from('x')] }),
      alone, /endorsement chain's certificate 0 is not a certificate/],
    ['intermediates that are not an array', () => enrollmentOf(rsaEk.der), { ...alone, intermediates: intermediate.pem },
      /intermediates is not an array/],
    ['an intermediate that is not a certificate', () => enrollmentOf(rsaEk.der), { ...alone, intermediates: [42] },
      /intermediate 0 is not a certificate/],
    ['DER with bytes after it', () => enrollmentOf(rsaEk.der, { endorsementCertificate: Buffer.concat([rsaEk.der, Buffer.from([0])]) }),
      anchored, /has bytes after it/],
    ['DER padded as an NV index pads it', () => enrollmentOf(rsaEk.der, { endorsementCertificate: Buffer.concat([rsaEk.der, Buffer.alloc(64, 0xff)]) }),
      anchored, /has bytes after it/],
    ['PEM of two certificates', () => enrollmentOf(rsaEk.der, { endorsementCertificate: pem + intermediate.pem }),
      anchored, /holds more than one certificate/],
    ['PEM whose body is not Base64', () => enrollmentOf(rsaEk.der, { endorsementCertificate: pem.replace(/\n[A-Za-z0-9]/, '\n*') }),
      anchored, /not a certificate/],
    ['PEM cut short', () => enrollmentOf(rsaEk.der, { endorsementCertificate: pem.slice(0, 200) }), anchored,
      /not a certificate/],
    ['a root that is not a certificate', () => enrollmentOf(rsaEk.der), { roots: [root.pem, 'text'] }, /root 1 is not a certificate/],
    ['roots that are not an array', () => enrollmentOf(rsaEk.der), { roots: root.pem }, /no roots/],
  ];
  assert.deepEqual(startEnrollment(enrollmentOf(fitsEk.der), { ...alone, intermediates: fits.map((c) => c.pem) }).tpm, stm,
    'a path of five intermediates');
  // The costliest of the makers' paths, a P-384 CA under a P-521 root, is
  // within the bound of signature checks.
  const p384Ca = issue({ key: keyOf('p384', 'p384'), subject: '/CN=Test TPM P-384 CA', issuer: p521Root,
    extensions: caExtensions() });
  assert.deepEqual(startEnrollment(enrollmentOf(ek({}, p384Ca).der), { roots: [p521Root.pem],
    intermediates: [p384Ca.pem] }).tpm, stm, 'a P-384 CA under a P-521 root');
  for (const [what, enrollment, options, reason] of rows) {
    const why = refusal(() => startEnrollment(enrollment(), options), what);
    assert.match(why, reason, what);
    t.diagnostic(`${what}: ${why}`);
  }
});
