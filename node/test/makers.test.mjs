// The makers' certificates that the package carries, and real TPMs'
// certificates against them: the set checked against its record of where
// each maker publishes each certificate, and rebuilt from its sources by
// scripts/refresh-tpm-makers.mjs; every real EK certificate of
// test/endorsement/ with its verdict under `roots: tpmMakers` alone; a
// cloud's vTPM CAs as a server's own roots; the certificates that are no
// EK's; and RSA moduli with and without the ROCA fingerprint. The real
// files are copies of public certificates and test vectors (their sources:
// test/endorsement/README.md, test/roca/README.md).
//
//   node --test makers.test.mjs   (openssl on PATH; the refresh test
//   needs python3-yaml and the makers' sources beside the tree, in
//   ../shared/tpm-makers or $OSTREL_TPM_MAKERS_SOURCES)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate, createHash, createPublicKey, generateKeyPairSync } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startEnrollment, AttestationFailed, tpmMakers, tpmMakerIntermediates } from '../attestation.mjs';
import { hasRocaFingerprint } from '../roca.cjs';
import { attestationPublicOf, ekPublicOf, rsaEkPublic } from './tpm_public.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const makersFolder = join(here, '..', 'tpm-makers');
const root = join(here, '..', '..');
const sources = process.env.OSTREL_TPM_MAKERS_SOURCES ?? join(root, '..', 'shared', 'tpm-makers');
const real = (folder, name) => readFileSync(join(here, folder, name));
const work = mkdtempSync(join(tmpdir(), 'ostrel-makers-'));
const sha256 = (der) => createHash('sha256').update(der).digest('hex');

// The certificate's key. OpenSSL does not read an RSA key under
// id-RSAES-OAEP; openssl asn1parse takes the RSAPublicKey out of that
// SubjectPublicKeyInfo's BIT STRING, which the key's OID precedes.
function keyOfCertificate(der) {
  try {
    return new X509Certificate(der).publicKey;
  } catch {
    const lines = execFileSync('openssl', ['asn1parse', '-inform', 'DER'], { input: der }).toString().split('\n');
    const bits = lines.slice(lines.findIndex((l) => l.includes(':rsaesOaep'))).find((l) => l.includes('BIT STRING'));
    const out = join(work, 'key.der');
    execFileSync('openssl', ['asn1parse', '-inform', 'DER', '-noout', '-strparse', /^\s*(\d+):/.exec(bits)[1],
      '-out', out], { input: der });
    return createPublicKey({ key: readFileSync(out), format: 'der', type: 'pkcs1' });
  }
}

const attestationPublic =
  attestationPublicOf(generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey.export({ format: 'jwk' }));

// DER as the helper answers it from an NV index: cut at its own length.
function trimmed(der) {
  const n = der[1] & 0x7f;
  return der.subarray(0, der[1] & 0x80 ? der.readUIntBE(2, n) + 2 + n : der[1] + 2);
}

// The TPM that startEnrollment names for `der`, or the reason it refuses.
function verdict(der, options) {
  try {
    return startEnrollment({ attestationPublic, endorsementKey: ekPublicOf(keyOfCertificate(der)),
      endorsementCertificate: der }, options).tpm;
  } catch (e) {
    assert.ok(e instanceof AttestationFailed, e?.stack ?? String(e));
    return e.reason;
  }
}

// --- The set.

const record = JSON.parse(readFileSync(join(makersFolder, 'sources.json'), 'utf8'));
const pemFiles = (part) => readdirSync(join(makersFolder, part)).filter((n) => n.endsWith('.pem')).sort()
  .map((n) => `${part}/${n}`);

test('tpmMakers and tpmMakerIntermediates: the folder\'s roots and intermediates, each once, each a CA', () => {
  for (const set of [tpmMakers, tpmMakerIntermediates]) {
    assert.ok(Object.isFrozen(set));
    assert.ok(set.length > 0 && set.every((c) => c instanceof X509Certificate && c.ca));
  }
  assert.deepEqual(tpmMakers.map((c) => sha256(c.raw)),
    pemFiles('roots').map((f) => sha256(new X509Certificate(readFileSync(join(makersFolder, f))).raw)));
  assert.deepEqual(tpmMakerIntermediates.map((c) => sha256(c.raw)),
    pemFiles('intermediates').map((f) => sha256(new X509Certificate(readFileSync(join(makersFolder, f))).raw)));
  const digests = [...tpmMakers, ...tpmMakerIntermediates].map((c) => sha256(c.raw));
  assert.equal(new Set(digests).size, digests.length, 'no certificate twice');
  assert.deepEqual(readdirSync(makersFolder).sort(), ['README.md', 'intermediates', 'roots', 'sources.json']);
});

test('every shipped certificate is the one that its record names, published where the record says', (t) => {
  assert.deepEqual(record.map((r) => r.file), [...pemFiles('intermediates'), ...pemFiles('roots')],
    'one record for each file, and a file for each record');
  for (const r of record) {
    const der = new X509Certificate(readFileSync(join(makersFolder, r.file))).raw;
    assert.equal(sha256(der), r.sha256, r.file);
    if (r.source === 'bundle') {
      assert.match(r.url, /^https?:\/\/[^/]+\//, `${r.file}: an address`);
      assert.ok(['sha1', 'sha256'].includes(r.fingerprint.algorithm), r.file);
      assert.equal(createHash(r.fingerprint.algorithm).update(der).digest('hex'), r.fingerprint.value,
        `${r.file}: the maker's fingerprint`);
    } else {
      assert.equal(r.source, 'ca', r.file);
      assert.ok(r.url === null || /^https?:\/\//.test(r.url), r.file);
    }
  }
  const bundle = record.filter((r) => r.source === 'bundle');
  t.diagnostic(`${record.length} certificates: ${pemFiles('roots').length} roots, ` +
    `${pemFiles('intermediates').length} intermediates; ${bundle.length} recorded by the bundle with the ` +
    `maker's address, ${record.filter((r) => r.source === 'ca' && r.url).length} more with an address that a ` +
    'certificate gives');
});

test('the refresh script rebuilds the folder, byte for byte, from the makers\' sources', (t) => {
  if (!existsSync(join(sources, 'bundle'))) {
    assert.ok(!process.env.CI, `${sources} is not here, and CI needs it`);
    t.skip(`${sources} is not here`);
    return;
  }
  const out = join(work, 'tpm-makers');
  execFileSync(process.execPath, [join(root, 'scripts', 'refresh-tpm-makers.mjs'), sources, out],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const listing = (folder) => ['README.md', 'sources.json',
    ...['roots', 'intermediates'].flatMap((p) => readdirSync(join(folder, p)).map((n) => `${p}/${n}`))].sort();
  assert.deepEqual(listing(out), listing(makersFolder));
  for (const file of listing(out))
    assert.ok(readFileSync(join(out, file)).equals(readFileSync(join(makersFolder, file))), file);
  // Every root of the bundle and of ca/ is an anchor.
  const bundleRoots = readFileSync(join(sources, 'bundle', 'tpm-ca-certificates.pem'), 'latin1')
    .match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g).map((b) => sha256(new X509Certificate(b).raw));
  const anchors = new Set(tpmMakers.map((c) => sha256(c.raw)));
  assert.ok(bundleRoots.every((d) => anchors.has(d)), 'the bundle\'s roots');
  const all = new Set([...anchors, ...tpmMakerIntermediates.map((c) => sha256(c.raw))]);
  for (const name of readdirSync(join(sources, 'ca')))
    assert.ok(all.has(sha256(new X509Certificate(readFileSync(join(sources, 'ca', name))).raw)), `ca/${name}`);
  t.diagnostic(`rebuilt from ${sources}`);
});

// --- Real EK certificates, with `roots: tpmMakers` alone.

const ifx = { manufacturer: 'IFX', model: 'SLB 9670 TPM2.0', version: '073f' };
// The issuer's common name, or its start.
const notFromARoot = (issuer) => new RegExp('not from a trusted root: its path ends at the endorsement ' +
  `certificate itself, whose issuer ${issuer.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}.* is neither a root ` +
  'nor an intermediate$');
const signingKey = /key usage does not allow key (encipherment|agreement or key encipherment)$/;
const REAL = [
  ['stm-rsa-2048-as-nv-holds-it.der', { manufacturer: 'STM', model: 'ST33HTPHAHB4', version: '00490004' }],
  ['stm-ecc-p256.der', { manufacturer: 'STM', model: 'ST33HTPHAHB4', version: '00490004' }],
  ['stm_rsa-int05-cmc.der', { manufacturer: 'STM', model: 'ST33HTPxAHB6', version: '0047000C' }],
  // id-RSAES-OAEP, signed with SHA-1 and RSA by IFX TPM EK Intermediate CA 20.
  ['infineon_ifx-rsa-ca20.der', { manufacturer: 'IFX', model: 'SLB9660xx1.2', version: '0428' }],
  // Under Manufacturing CA 035, which only the bundle has.
  ['infineon_optiga-rsa-ca035.der', ifx],
  ['infineon_optiga-ecc-ca035.der', ifx],
  ['intel_spth-epid-rsa.der', { manufacturer: 'INTC', model: 'SPT', version: '00020000' }],
  // keyEncipherment on an ECC EK, as Intel writes them; their intermediates
  // are in no maker's published set.
  ['intel_glk-epid-ecc.der', notFromARoot('www.intel.com')],
  ['intel_cml-epid-ecc.der', notFromARoot('www.intel.com')],
  // id-RSAES-OAEP, signed with SHA-1 and RSA by NTC TPM EK Root CA 02; its
  // TPM names Winbond's vendor ID (WEC), as Nuvoton's older TPMs do.
  ['nuvoton_ntc-root02-rsa.der', { manufacturer: 'WEC', model: 'NPCT42x/NPCT50x', version: '0391' }],
  ['nuvoton_root2110-rsa.der', { manufacturer: 'NTC', model: 'NPCT6xx', version: '13' }],
  ['nuvoton_root2111-rsa.der', { manufacturer: 'NTC', model: 'NPCT75x', version: '00070002' }],
  // A cloud's vTPMs: not a maker's (below, with the cloud's CAs as roots).
  ['google_gce-salrashid-a.der', notFromARoot('tpm_ek_v1_cloud_host-signer-0-2020-10-22T14:02:08-07:00')],
  ['google_gce-uca-rsa-enc.der', notFromARoot('tpm_ek_v1_cloud_host-signer-0-2021-10-12T04:22:11-07:00')],
  ['google_gce-uca-ecc-enc.der', notFromARoot('tpm_ek_v1_cloud_host-signer-0-2021-10-12T04:22:11-07:00')],
  // Signing keys certified with the EK's purpose: digitalSignature only.
  ['google_gce-uca-rsa-sign.der', signingKey],
  ['google_gce-uca-ecc-sign.der', signingKey],
  ['google_gce-ek-2018.der', signingKey],
  ['google_gce-cos85-ek.der', signingKey],
  ['google_gce-salrashid-b.der', signingKey],
  ['google_chromeos-vek.der', signingKey],
  // A hypervisor's vTPMs, whose CA is not published.
  ['vmware_vtpm-rsa.der', notFromARoot('CA')],
  ['vmware_vtpm-ecc.der', notFromARoot('CA')],
];

test('each real EK certificate gets its verdict with roots: tpmMakers alone', (t) => {
  assert.deepEqual(REAL.map(([file]) => file).sort(), readdirSync(join(here, 'endorsement'))
    .filter((n) => n.endsWith('.der')).sort(), 'a row for each file');
  for (const [file, expected] of REAL) {
    const got = verdict(trimmed(real('endorsement', file)), { roots: tpmMakers });
    if (expected instanceof RegExp) {
      assert.equal(typeof got, 'string', `${file}: refused`);
      assert.match(got, expected, file);
    } else {
      assert.deepEqual(got, expected, file);
    }
    t.diagnostic(`${file}: ${typeof got === 'string' ? `refused: ${got}` : JSON.stringify(got)}`);
  }
});

test('the makers\' intermediates build paths by default, and are never anchors', () => {
  const ca035 = trimmed(real('endorsement', 'infineon_optiga-rsa-ca035.der'));
  assert.deepEqual(verdict(ca035, { roots: tpmMakers }), ifx);
  assert.match(verdict(ca035, { roots: tpmMakers, makerIntermediates: false }), /not from a trusted root/);
  assert.deepEqual(verdict(ca035, { roots: tpmMakers, makerIntermediates: false,
    intermediates: tpmMakerIntermediates }), ifx, 'the same intermediates passed by the server');
  // Intermediates alone as roots' stand-ins: no anchor, no path.
  const issuer = tpmMakerIntermediates.find((c) => /RSA Manufacturing CA 035/.test(c.subject));
  assert.ok(issuer);
  const rootOfIt = tpmMakers.find((c) => new X509Certificate(issuer.raw).checkIssued(c));
  assert.ok(rootOfIt);
  assert.match(verdict(ca035, { roots: tpmMakers.filter((c) => c !== rootOfIt) }),
    /ends at Infineon OPTIGA\(TM\) RSA Manufacturing CA 035, whose issuer Infineon OPTIGA\(TM\) RSA Root CA is neither/);
  assert.match(verdict(ca035, { roots: tpmMakers, makerIntermediates: 'no' }), /makerIntermediates is not a boolean/);
});

test('a cloud\'s vTPM CAs are no maker\'s, and as a server\'s roots its vTPMs are accepted', (t) => {
  const cloud = readdirSync(join(here, 'cloud')).sort().map((n) => real('cloud', n));
  const shipped = new Set([...tpmMakers, ...tpmMakerIntermediates].map((c) => sha256(c.raw)));
  assert.ok(cloud.every((der) => !shipped.has(sha256(der))), 'none in the set');
  const google = { manufacturer: 'GOOG' };
  for (const file of ['google_gce-salrashid-a.der', 'google_gce-uca-rsa-enc.der', 'google_gce-uca-ecc-enc.der']) {
    const got = verdict(real('endorsement', file), { roots: cloud });
    assert.equal(got?.manufacturer, google.manufacturer, `${file}: ${JSON.stringify(got)}`);
    t.diagnostic(`${file} with the cloud's CAs as roots: ${JSON.stringify(got)}`);
  }
  for (const file of ['google_gce-uca-rsa-sign.der', 'google_gce-ek-2018.der'])
    assert.match(verdict(real('endorsement', file), { roots: [...tpmMakers, ...cloud] }), signingKey, file);
});

test('certificates that are no EK\'s are refused', (t) => {
  const rows = [
    ['aik_azure-cvm-vtpm.der', /extended key usage .* is not the EK's/],
    ['aik_google-akcert.der', /extended key usage .* is not the EK's/],
    ['aik_ncu-ntc-leaf.der', /extended key usage \(2\.23\.133\.8\.3\) is not the EK's/],
    ['aik_ncu-ntc-intermediate.der', /is a CA's certificate/],
    // RSA 4096: no EK's public area can hold the key.
    ['aik_wus-ifx-intermediate.der', /endorsement key is not RSA 2048/],
    ['microsoft_tpm-root-2014.der', /endorsement key is not RSA 2048/],
  ];
  assert.deepEqual(rows.map(([f]) => f).sort(), readdirSync(join(here, 'not-endorsement')).sort());
  for (const [file, reason] of rows) {
    const got = verdict(real('not-endorsement', file), { roots: tpmMakers });
    assert.match(String(got), reason, file);
    t.diagnostic(`${file}: ${got}`);
  }
});

// --- ROCA.

const moduli = readdirSync(join(here, 'roca')).filter((n) => n.endsWith('.txt')).sort().map((n) => {
  const hex = readFileSync(join(here, 'roca', n), 'utf8').trim().replace(/^0x/, '');
  return [n, Buffer.from(hex.length % 2 ? `0${hex}` : hex, 'hex')];
});
// What the authors' README says of each.
const FINGERPRINTED = new Set(['mod01.txt', 'mod02.txt', 'mod03.txt', 'mod08.txt', 'mod09.txt']);

test('ROCA: the moduli with the fingerprint are told from those without', (t) => {
  assert.equal(moduli.length, 9);
  for (const [file, modulus] of moduli) {
    assert.equal(hasRocaFingerprint(modulus), FINGERPRINTED.has(file), file);
    t.diagnostic(`${file}, ${modulus.length * 8} bits: ${hasRocaFingerprint(modulus) ? 'fingerprint' : 'none'}`);
  }
  // Keys of today's generators have none.
  for (let i = 0; i < 20; ++i) {
    const jwk = generateKeyPairSync('rsa', { modulusLength: 2048 }).publicKey.export({ format: 'jwk' });
    assert.equal(hasRocaFingerprint(Buffer.from(jwk.n, 'base64url')), false);
  }
});

test('ROCA: an RSA 2048 EK with the fingerprint is refused at startEnrollment, certificate or not', () => {
  const accept = { acceptWithoutCertificate: () => true };
  let refused = 0;
  for (const [file, modulus] of moduli.filter(([, m]) => m.length === 256)) {
    const enrollment = { attestationPublic, endorsementKey: rsaEkPublic(modulus) };
    if (FINGERPRINTED.has(file)) {
      assert.throws(() => startEnrollment(enrollment, accept), (e) => e instanceof AttestationFailed &&
        /ROCA fingerprint \(CVE-2017-15361\)/.test(e.reason), file);
      ++refused;
    } else {
      assert.equal(startEnrollment(enrollment, accept).tpm, null, file);
    }
  }
  assert.ok(refused > 0);
});
