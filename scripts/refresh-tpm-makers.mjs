#!/usr/bin/env node
// Rebuilds the TPM makers' certificates (node/tpm-makers/) from their
// sources:
//
//   scripts/refresh-tpm-makers.mjs SOURCES [OUT]
//
// SOURCES holds bundle/ (a curated trust bundle of the makers' CAs: its
// roots and its intermediates as PEM, and roots.yaml and intermediates.yaml,
// its record of where each maker publishes each certificate and the
// fingerprint that the maker gives) and ca/ (one CA certificate a PEM file,
// as the makers publish them). OUT (by default node/tpm-makers of this
// tree) gets the following, and keeps nothing else of what it had there:
//
// - roots/*.pem: the anchors, every root of the bundle and every
//   certificate of ca/ that no other certificate of the two issued
//   (self-signed, or the top of its maker's path where the maker's own
//   issuer is not published);
// - intermediates/*.pem: every other certificate, which builds paths but is
//   never an anchor;
// - sources.json: for each file, where its maker publishes it and the
//   fingerprint that the maker gives (the bundle's record), or for a
//   certificate of ca/ alone, the address that a certificate it issued
//   names for it (caIssuers) where one does, of the set or of SOURCES'
//   endorsement/ (real EK certificates, DER); and the SHA-256 of its DER;
// - README.md: what the folder is, and the table of its files.
//
// Each certificate is there once, however many files hold it. Every
// fingerprint of the record is checked against the certificate it names;
// the run stops at the first that does not fit. The YAML is read by
// python3-yaml (Node.js has no YAML reader), the certificates by Node.js.
import { execFileSync } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const fail = (message) => {
  process.stderr.write(`refresh-tpm-makers: ${message}\n`);
  process.exit(1);
};
if (process.argv.length < 3 || process.argv.length > 4) fail('usage: refresh-tpm-makers.mjs SOURCES [OUT]');
const sources = resolve(process.argv[2]);
const out = resolve(process.argv[3] ?? join(dirname(fileURLToPath(import.meta.url)), '..', 'node', 'tpm-makers'));

// The makers of ca/'s certificates that the bundle does not record, by
// their subject's organisation; the bundle's vendor IDs are the TCG's.
const ORGANISATIONS = new Map([
  ['Infineon Technologies AG', 'IFX'],
  ['STMicroelectronics NV', 'STM'],
  ['Nuvoton Technology Corporation', 'NTC'],
  ['Intel Corporation', 'INTC'],
  ['GlobalSign', 'GlobalSign'],
  ['Nationz Technologies Inc', 'Nationz'],
  ['Aliyun', 'Alibaba Cloud'],
]);

const pemBlocks = (text) => text.match(/-----BEGIN CERTIFICATE-----[A-Za-z0-9+/=\s]*-----END CERTIFICATE-----/g) ?? [];
const ders = (file) => {
  const found = pemBlocks(readFileSync(file, 'latin1')).map((b) => new X509Certificate(b).raw);
  if (found.length === 0) fail(`${file} holds no certificate`);
  return found;
};
const digest = (algorithm, der) => createHash(algorithm).update(der).digest('hex');

function records(file) {
  const data = JSON.parse(execFileSync('python3', ['-c',
    'import json, sys, yaml; json.dump(yaml.safe_load(sys.stdin), sys.stdout)'], { input: readFileSync(file) }));
  return data.vendors.flatMap((vendor) => vendor.certificates.map((entry) => {
    const pairs = Object.entries(entry.validation.fingerprint);
    if (pairs.length !== 1 || !['sha1', 'sha256'].includes(pairs[0][0]))
      fail(`${file}: ${entry.name}: a fingerprint that is not one SHA-1 or SHA-256`);
    return { vendor: vendor.id, name: entry.name, url: entry.url,
      fingerprint: { algorithm: pairs[0][0], value: pairs[0][1].replace(/:/g, '').toLowerCase() } };
  }));
}

const certificates = new Map();  // by the SHA-256 of the DER
function add(der, role, record = null, caFile = null) {
  const key = digest('sha256', der);
  if (!certificates.has(key))
    certificates.set(key, { der, cert: new X509Certificate(der), roles: new Set(), record: null, caFiles: [] });
  const entry = certificates.get(key);
  entry.roles.add(role);
  if (record) entry.record = record;
  if (caFile) entry.caFiles.push(caFile);
}

for (const [role, pem, listing] of [['root', 'tpm-ca-certificates.pem', 'roots.yaml'],
  ['intermediate', 'tpm-intermediate-ca-certificates.pem', 'intermediates.yaml']]) {
  const record = records(join(sources, 'bundle', listing));
  for (const der of ders(join(sources, 'bundle', pem))) {
    const match = record.filter((r) => digest(r.fingerprint.algorithm, der) === r.fingerprint.value);
    if (match.length !== 1) fail(`bundle/${pem}: a certificate that bundle/${listing} records ${match.length} times`);
    add(der, role, match[0]);
    record.splice(record.indexOf(match[0]), 1);
  }
  if (record.length > 0)
    fail(`bundle/${listing} records what bundle/${pem} lacks: ${record.map((r) => r.name).join(', ')}`);
}
for (const name of readdirSync(join(sources, 'ca')).filter((n) => n.endsWith('.pem')).sort()) {
  const found = ders(join(sources, 'ca', name));
  if (found.length !== 1) fail(`ca/${name} holds ${found.length} certificates`);
  add(found[0], 'ca', null, name);
}

// Real EK certificates, for the addresses that they give of their issuers
// (where SOURCES has them); an NV index's padding after the DER cut off.
const endorsementFolder = join(sources, 'endorsement');
const endorsements = (existsSync(endorsementFolder) ? readdirSync(endorsementFolder) : [])
  .filter((n) => n.endsWith('.der')).sort()
  .map((n) => {
    const der = readFileSync(join(endorsementFolder, n));
    const count = der[1] & 0x7f;
    return new X509Certificate(der.subarray(0, der[1] & 0x80 ? der.readUIntBE(2, count) + 2 + count : der[1] + 2));
  });

// Whether `issuer` issued `child`: its name, and its key's signature.
// (Not X509Certificate.checkIssued, which also asks what the verifier does
// not: it refuses Infineon's IFX TPM EK intermediates under their root for
// their authority key identifier.)
const issued = (child, issuer) => child.issuer === issuer.subject && child.verify(issuer.publicKey);
const all = [...certificates.values()];
const attribute = (name, type) => new RegExp(`(?:^|\\n|\\+ *)${type}=([^\\n+]+)`).exec(name ?? '')?.[1].trim();
const caIssuers = (cert) => [...(cert.infoAccess ?? '').matchAll(/^CA Issuers - URI:(.+)$/gm)].map((m) => m[1]);

const rows = all.map((entry) => {
  const { cert, record } = entry;
  if (entry.roles.has('root') && entry.roles.has('intermediate'))
    fail(`${cert.subject}: both a root and an intermediate of the bundle`);
  const role = entry.roles.has('root') ? 'root' : entry.roles.has('intermediate') ? 'intermediate'
    : all.some((other) => other !== entry && issued(cert, other.cert)) ? 'intermediate' : 'root';
  let row;
  if (record) {
    row = { base: `${record.vendor}_${record.name.replace(/[^A-Za-z0-9]+/g, '_').replace(/^_|_$/g, '')}`,
      vendor: record.vendor, name: record.name, source: 'bundle', url: record.url, fingerprint: record.fingerprint };
  } else {
    const vendor = ORGANISATIONS.get(attribute(cert.subject, 'O'));
    if (!vendor) fail(`ca/${entry.caFiles[0]}: no maker known for its organisation`);
    // Where a certificate that it issued says that its issuer is published.
    const children = [...all.filter((o) => o !== entry).map((o) => o.cert), ...endorsements];
    const named = [...new Set(children.filter((c) => issued(c, cert)).flatMap(caIssuers))].sort();
    // Of the names that ca/ gives one certificate, the longest (IFX_RSA_01I, not IFX1).
    const base = entry.caFiles.reduce((a, b) => (b.length > a.length ? b : a)).replace(/\.pem$/, '');
    row = { base, vendor, name: attribute(cert.subject, 'CN') ?? attribute(cert.subject, 'OU'), source: 'ca',
      url: named[0] ?? null, fingerprint: null };
  }
  const { base, ...rest } = row;
  return { file: `${role === 'root' ? 'roots' : 'intermediates'}/${base}.pem`, ...rest,
    subject: cert.subject.replace(/\n/g, ', '), issuer: cert.issuer.replace(/\n/g, ', '),
    notAfter: new Date(cert.validTo).toISOString().slice(0, 10), sha256: digest('sha256', entry.der),
    pem: cert.toString() };
}).sort((a, b) => (a.file < b.file ? -1 : a.file > b.file ? 1 : 0));
const files = new Set(rows.map((r) => r.file));
if (files.size !== rows.length) fail('two certificates would have one file name');

for (const folder of ['roots', 'intermediates']) {
  rmSync(join(out, folder), { recursive: true, force: true });
  mkdirSync(join(out, folder), { recursive: true });
}
for (const stale of readdirSync(out).filter((n) => n.endsWith('.pem'))) rmSync(join(out, stale));
for (const { file, pem } of rows) writeFileSync(join(out, file), pem);
writeFileSync(join(out, 'sources.json'), `${JSON.stringify(rows.map(({ pem, ...r }) => r), null, 2)}\n`);

const published = (r) => `${r.url ?? 'no address that a certificate gives'}${r.fingerprint
  ? ` (${r.fingerprint.algorithm.toUpperCase()} ${r.fingerprint.value.slice(0, 16)}…)` : ''}`;
writeFileSync(join(out, 'README.md'), `# TPM makers' CA certificates

The CA certificates that TPM makers issue endorsement key (EK) certificates from, one certificate a PEM
file. Nothing here is secret. \`scripts/refresh-tpm-makers.mjs\` makes this folder: do not edit it by hand.

- \`roots/\`: the anchors, \`tpmMakers\` of the Node.js package's \`ostrel-helpers/attestation\`. Some are
  not self-signed but the top of their maker's path (STM's roots are issued by GlobalSign's, Infineon's IFX
  TPM EK Root CA by a VeriSign root that is not published), so a verifier takes each as an anchor.
- \`intermediates/\`: \`tpmMakerIntermediates\`, which build paths from an EK certificate to a root by
  default and are never anchors.
- \`sources.json\`: for each file, where its maker publishes it and the fingerprint that the maker gives,
  or for a certificate that the bundle does not record, the address that a certificate it issued names for
  it (caIssuers) where one does; and the SHA-256 of its DER. The verifier's tests check every file against it.

They are also the set that \`ostrel-device-key-check\` chains EK certificates to. The Debian package and the
RPM install them once, in \`/usr/share/ostrel/tpm-makers/\`; the Node.js package's own \`tpm-makers\` is a
link there. In the source tree this folder is \`node/tpm-makers/\` (npm pack takes only files inside the
package), and the project's top-level \`tpm-makers\` is a link to it.

A server adds or removes makers in its own code, not here (the packages replace this folder on each
upgrade): \`roots: [...tpmMakers, ownCa]\`, or \`tpmMakers.filter((c) => !/Nationz/.test(c.subject))\`.
How to refresh the set from a newer bundle: \`doc/attestation.md\`.

| file | maker | name | not after | SHA-256 of the DER | published at |
|---|---|---|---|---|---|
${rows.map((r) => `| ${r.file} | ${r.vendor} | ${r.name} | ${r.notAfter} | ${r.sha256.slice(0, 16)} | ${published(r)} |`)
    .join('\n')}
`);
const roots = rows.filter((r) => r.file.startsWith('roots/')).length;
process.stdout.write(`${out}: ${roots} roots, ${rows.length - roots} intermediates\n`);
