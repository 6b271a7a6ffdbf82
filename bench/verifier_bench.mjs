// The verifier's startEnrollment, a genuine enrollment beside hostile ones
// that a client can send before anything of theirs is trusted, each run
// in turn so that the machine's load falls on all alike:
//
// - genuine: a real STMicro RSA 2048 EK certificate, with roots: tpmMakers
//   (its intermediate from the makers' set), and the same with its ECC one;
// - an EK certificate signed by an RSA 3072 CA of the server's roots, and
//   certificates of that CA's name in the client's endorsementChain (32,
//   or 8, the most that the verifier takes) whose keys are the CA's
//   modulus with the exponent n - 2, RSA 4096 with 2^31 - 1, or RSA 4096
//   with 65537;
// - an EK certificate of a client's own P-256 CA, with roots: tpmMakers,
//   and 8 certificates of that CA's name and key that a maker's P-521 root
//   is named to have issued, which each cost that root's slow check.
//
// Each figure is the median of a run's calls, in milliseconds, and the
// hostile ones' as a multiple of the genuine RSA one.
//
//   node bench/verifier_bench.mjs [PACKAGE] [RUNS]
//
// PACKAGE is a folder of the Node.js package (node/ by default), so that
// an older commit's (git archive COMMIT node | tar -x -C DIR) is timed the
// same way; openssl on PATH makes the hostile chains.
import { execFileSync } from 'node:child_process';
import { X509Certificate, createPublicKey, generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { attestationPublicOf, ekPublicOf } from '../node/test/tpm_public.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const packageDir = resolve(process.argv[2] ?? join(here, '..', 'node'));
const runs = Number(process.argv[3] ?? 200);
const { startEnrollment, tpmMakers } = createRequire(import.meta.url)(join(packageDir, 'attestation.cjs'));
const testData = join(here, '..', 'node', 'test', 'endorsement');

const attestationPublic =
  attestationPublicOf(generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey.export({ format: 'jwk' }));
const enrollmentOf = (der, more = {}) => ({ attestationPublic,
  endorsementKey: ekPublicOf(new X509Certificate(der).publicKey), endorsementCertificate: der, ...more });

// The hostile chains, made with openssl.
const work = mkdtempSync(join(tmpdir(), 'ostrel-verifier-bench-'));
const openssl = (...args) => execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'pipe', 'pipe'] });
const key = (name, ...options) => {
  openssl('genpkey', ...options, '-out', `${name}.key`);
  return `${name}.key`;
};
const ca = 'basicConstraints = critical, CA:true\nkeyUsage = critical, keyCertSign, cRLSign\n';
writeFileSync(join(work, 'ca.ext'), `[ext]\n${ca}`);
// openssl ca, which reads the TCG's attribute names from its configuration.
writeFileSync(join(work, 'ca.cnf'), `oid_section = oids\n[oids]\ntpmManufacturer = 2.23.133.2.1
tpmModel = 2.23.133.2.2\ntpmVersion = 2.23.133.2.3\n[ca]\ndefault_ca = ca_default\n[ca_default]
database = ${work}/index.txt\nnew_certs_dir = ${work}\nserial = ${work}/serial\ndefault_md = sha256
policy = anything\nunique_subject = no\n[anything]\ncommonName = optional\n`);
writeFileSync(join(work, 'index.txt'), '');
writeFileSync(join(work, 'serial'), '1000\n');
writeFileSync(join(work, 'ek.ext'), '[ext]\nbasicConstraints = critical, CA:false\n' +
  'keyUsage = critical, keyEncipherment\nextendedKeyUsage = 2.23.133.8.1\nsubjectAltName = critical, dirName:tpm\n' +
  '[tpm]\ntpmManufacturer = id:53544D20\ntpmModel = bench\ntpmVersion = id:00010001\n');
const rootKey = key('root', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256');
openssl('req', '-new', '-x509', '-key', rootKey, '-subj', '/CN=Bench Root', '-days', '3650', '-addext',
  'basicConstraints=critical,CA:true', '-addext', 'keyUsage=critical,keyCertSign', '-out', 'root.pem');
const caKey = key('ca', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:3072');
openssl('req', '-new', '-key', caKey, '-subj', '/CN=Bench RSA 3072 CA', '-out', 'ca.csr');
openssl('x509', '-req', '-in', 'ca.csr', '-CA', 'root.pem', '-CAkey', rootKey, '-days', '3650', '-extfile', 'ca.ext',
  '-extensions', 'ext', '-set_serial', '2', '-out', 'ca.pem');
const ekKey = key('ek', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048');
openssl('req', '-new', '-key', ekKey, '-subj', '/CN=bench', '-out', 'ek.csr');
openssl('ca', '-batch', '-notext', '-config', 'ca.cnf', '-cert', 'ca.pem', '-keyfile', caKey, '-in', 'ek.csr',
  '-out', 'ek.pem', '-days', '3650', '-extfile', 'ek.ext', '-extensions', 'ext');
const hostileEk = new X509Certificate(readFileSync(join(work, 'ek.pem'))).raw;
const rootPem = readFileSync(join(work, 'root.pem'));
let made = 0;
function impostor(signer, modulusOf, exponentOf) {
  const jwk = createPublicKey(readFileSync(join(work, modulusOf))).export({ format: 'jwk' });
  const n = BigInt(`0x${Buffer.from(jwk.n, 'base64url').toString('hex')}`);
  let e = exponentOf(n).toString(16);
  if (e.length % 2) e = `0${e}`;
  const name = `impostor-${++made}`;
  writeFileSync(join(work, `${name}.pub`), createPublicKey({ format: 'jwk', key: { kty: 'RSA', n: jwk.n,
    e: Buffer.from(e, 'hex').toString('base64url') } }).export({ format: 'pem', type: 'spki' }));
  openssl('x509', '-new', '-subj', '/CN=Bench RSA 3072 CA', '-key', signer, '-force_pubkey', `${name}.pub`,
    '-days', '3650', '-extfile', 'ca.ext', '-extensions', 'ext', '-outform', 'DER', '-out', `${name}.der`);
  return readFileSync(join(work, `${name}.der`));
}
const rsa4096 = key('rsa4096', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:4096');
// The client's own CA, in 8 certificates that name a maker's P-521 root
// as their issuer, and an EK certificate that its key signed.
const p521Root = tpmMakers.find((c) => c.publicKey.asymmetricKeyDetails.namedCurve === 'secp521r1' &&
  c.checkIssued(c) && !c.subject.includes('+')) ?? tpmMakers[0];  // an older set has none
const ownKey = key('own', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256');
// A stand-in of the root's name for openssl to issue under, with the
// client's key.
openssl('req', '-new', '-x509', '-key', ownKey, '-days', '3650', '-out', 'p521.pem',
  '-subj', `/${p521Root.subject.split('\n').map((a) => a.replace(/\//g, '\\/')).join('/')}`);
const ownCa = [...Array(8).keys()].map((i) => {
  openssl('req', '-new', '-key', ownKey, '-subj', '/CN=Bench Own CA', '-out', `own-${i}.csr`);
  openssl('x509', '-req', '-in', `own-${i}.csr`, '-CA', 'p521.pem', '-CAkey', ownKey, '-days', '3650',
    '-extfile', 'ca.ext', '-extensions', 'ext', '-set_serial', String(100 + i), '-outform', 'DER', '-out', `own-${i}.der`);
  return readFileSync(join(work, `own-${i}.der`));
});
writeFileSync(join(work, 'own-ca.der'), ownCa[0]);
openssl('x509', '-inform', 'DER', '-in', 'own-ca.der', '-out', 'own-ca.pem');
openssl('ca', '-batch', '-notext', '-config', 'ca.cnf', '-cert', 'own-ca.pem', '-keyfile', ownKey, '-in', 'ek.csr',
  '-out', 'own-ek.pem', '-days', '3650', '-extfile', 'ek.ext', '-extensions', 'ext');
const ownEk = new X509Certificate(readFileSync(join(work, 'own-ek.pem'))).raw;
const impostors = { exponent: impostor(caKey, caKey, (n) => n - 2n), slow: impostor(caKey, rsa4096, () => 2n ** 31n - 1n),
  large: impostor(caKey, rsa4096, () => 65537n) };

const stmRsa = (() => {
  const der = readFileSync(join(testData, 'stm-rsa-2048-as-nv-holds-it.der'));
  return der.subarray(0, der.readUInt16BE(2) + 4);
})();
const cases = [
  ['genuine: STM RSA 2048, roots: tpmMakers', enrollmentOf(stmRsa), { roots: tpmMakers }],
  ['genuine: STM ECC P-256, roots: tpmMakers', { ...enrollmentOf(readFileSync(join(testData, 'stm-ecc-p256.der'))) },
    { roots: tpmMakers }],
  ...[32, 8].flatMap((count) => [
    [`hostile: ${count} issuers of RSA 3072, exponent n - 2`, enrollmentOf(hostileEk,
      { endorsementChain: Array(count).fill(impostors.exponent) }), { roots: [rootPem] }],
    [`hostile: ${count} issuers of RSA 4096, exponent 2^31 - 1`, enrollmentOf(hostileEk,
      { endorsementChain: Array(count).fill(impostors.slow) }), { roots: [rootPem] }],
    [`hostile: ${count} issuers of RSA 4096, exponent 65537`, enrollmentOf(hostileEk,
      { endorsementChain: Array(count).fill(impostors.large) }), { roots: [rootPem] }],
  ]),
  [`hostile: 8 issuers of the client's, under the maker's root ${p521Root.subject.split('\n').pop()} ` +
    `(${p521Root.publicKey.asymmetricKeyDetails.namedCurve ?? p521Root.publicKey.asymmetricKeyType})`,
    enrollmentOf(ownEk, { endorsementChain: ownCa }), { roots: tpmMakers }],
];
rmSync(work, { recursive: true, force: true });

const times = cases.map(() => []);
const outcomes = cases.map(() => '');
for (let run = 0; run < runs + 5; ++run) {
  cases.forEach(([, enrollment, options], i) => {
    const start = process.hrtime.bigint();
    try {
      startEnrollment(enrollment, options);
      outcomes[i] = 'accepted';
    } catch (e) {
      outcomes[i] = `refused: ${e.reason ?? e.message}`;
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (run >= 5) times[i].push(ms);  // the first runs warm the caches up
  });
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const genuine = median(times[0]);
console.log(`startEnrollment, the median of ${runs} calls each, the package of ${packageDir}:`);
cases.forEach(([what], i) => {
  const ms = median(times[i]);
  console.log(`  ${what}: ${ms.toFixed(3)} ms (${(ms / genuine).toFixed(1)} x genuine RSA); ${outcomes[i]}`);
});
