// completeEnrollment's addresses held to tpm2-tools' tpm2_getekcertificate,
// which is pointed at an HTTP server of the test's own on 127.0.0.1; and an
// enrollment of the helper on the software TPM whose certificate comes from
// "Intel's service" (that server) and then verifies.
//   OSTREL_DEVICE_KEY (the helper on the main software TPM), OSTREL_TPM_TCTI
//   (that TPM's, for tpm2-tools) and OSTREL_EK_CA (its CA's folder)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { enroll } from '../index.mjs';
import { completeEnrollment, startEnrollment } from '../attestation.mjs';

const work = mkdtempSync(join(tmpdir(), 'ostrel-completion-tpm-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
const ca = process.env.OSTREL_EK_CA;

const u16 = (n) => Buffer.from([n >> 8, n & 0xff]);
const sized = (b) => Buffer.concat([u16(b.length), b]);

// The EK public area (TPMT_PUBLIC) of the TCG's default templates (L-1,
// L-2) around a key of Node's own.
function endorsementKeyOf(type) {
  const head = Buffer.concat([u16(type === 'rsa' ? 0x0001 : 0x0023), u16(0x000b),
    Buffer.from('000300b2', 'hex'),
    sized(Buffer.from('837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa', 'hex')),
    Buffer.from('000600800043', 'hex'), u16(0x0010)]);
  if (type === 'rsa') {
    const { publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
    const n = Buffer.from(publicKey.export({ format: 'jwk' }).n, 'base64url');
    return Buffer.concat([head, u16(2048), Buffer.alloc(4), sized(n)]);
  }
  const { publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const { x, y } = publicKey.export({ format: 'jwk' });
  return Buffer.concat([head, u16(0x0003), u16(0x0010), sized(Buffer.from(x, 'base64url')),
    sized(Buffer.from(y, 'base64url'))]);
}

// A server on 127.0.0.1 that records each path asked and answers `answer`
// of it (404 without one).
async function server(t, answer = () => undefined) {
  const paths = [];
  const s = createServer((request, response) => {
    paths.push(request.url);
    const body = answer(request.url);
    if (body === undefined) response.writeHead(404).end();
    else response.writeHead(200).end(body);
  });
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  t.after(() => s.close());
  return { base: `http://127.0.0.1:${s.address().port}/`, paths };
}

// What tpm2_getekcertificate asks of the server at `base` for the EK
// `area`, offline, on the software TPM (its maker, IBM, takes Intel's form).
async function toolsPath(area, base, paths) {
  const file = join(work, `ek-${paths.length}.pub`);
  writeFileSync(file, sized(area));
  const before = paths.length;
  await new Promise((resolve) => execFile('tpm2_getekcertificate', ['-u', file, '-x', base, '-o', `${file}.crt`],
    { env: { PATH: '/usr/bin:/bin', TPM2TOOLS_TCTI: process.env.OSTREL_TPM_TCTI } }, () => resolve()));
  assert.equal(paths.length, before + 1, 'tpm2_getekcertificate asked once');
  return paths[before];
}

test('Intel\'s address is the one that tpm2_getekcertificate asks for, for the TPM\'s EK and for keys of each kind', async (t) => {
  const { base, paths } = await server(t);
  const enrolled = await enroll({ deviceKey: process.env.OSTREL_DEVICE_KEY });
  assert.equal(enrolled.manufacturer, 'IBM');
  const keys = [['the TPM\'s EK', enrolled.endorsementKey],
    ...Array.from({ length: 6 }, (_, i) => [`RSA ${i}`, endorsementKeyOf('rsa')]),
    ...Array.from({ length: 6 }, (_, i) => [`ECC ${i}`, endorsementKeyOf('ecc')])];
  let urlSafe = 0;
  for (const [what, endorsementKey] of keys) {
    const asked = [];
    await completeEnrollment({ endorsementKey, endorsementCertificate: null, manufacturer: 'INTC' },
      { fetch: async (url) => { asked.push(url); return new Response('', { status: 404 }); } });
    assert.equal(asked.length, 1, what);
    const ours = new URL(asked[0]);
    assert.equal(ours.origin + '/ekcertservice/', 'https://ekop.intel.com/ekcertservice/', what);
    const theirs = await toolsPath(endorsementKey, base, paths);
    assert.equal(`/${ours.pathname.split('/').pop()}`, theirs, what);
    if (/[-_]/.test(theirs)) ++urlSafe;
  }
  // Among them, addresses with the URL-safe alphabet's own characters.
  t.diagnostic(`${urlSafe} of ${keys.length} with - or _`);
  assert.ok(urlSafe > 0);
});

test('an enrollment whose certificate comes from the maker\'s service verifies', async (t) => {
  const enrolled = await enroll({ deviceKey: process.env.OSTREL_DEVICE_KEY });
  const kept = enrolled.endorsementCertificate;
  const { base, paths } = await server(t, () => JSON.stringify({ pubhash: '',
    certificate: Buffer.from(kept).toString('base64url') }));
  // A TPM that keeps no certificate, of a maker with a service.
  const lacking = { ...enrolled, endorsementCertificate: null, manufacturer: 'INTC' };
  const roots = ['root.pem', 'issuercert.pem'].map((f) => readFileSync(join(ca, f), 'utf8'));
  assert.throws(() => startEnrollment(lacking, { roots: [roots[0]], intermediates: [roots[1]] }));
  const completed = await completeEnrollment(lacking, {
    fetch: (url, init) => fetch(url.replace('https://ekop.intel.com/ekcertservice/', base), init),
    roots: [roots[0]] });
  assert.equal(paths.length, 1);
  assert.deepEqual(Buffer.from(completed.endorsementCertificate), Buffer.from(kept));
  const started = startEnrollment(completed, { roots: [roots[0]], intermediates: [roots[1]] });
  assert.equal(started.tpm.model, 'swtpm');
});
