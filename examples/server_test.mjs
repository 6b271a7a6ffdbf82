// The example server and its host end to end, as a server author runs
// them: copied out of the tree with the package as npm packs it
// (install.sh, into a temporary folder), server.mjs on loopback, attest.mjs
// with the built helper on the tests' software TPM, whose EK certificate
// comes from the tests' CA, and on one without an EK certificate.
//
//   node --test server_test.mjs   with OSTREL_DEVICE_KEY (on the main
//   TPM), OSTREL_EK_CA (its CA's folder) and OSTREL_DEVICE_KEY_UNCERTIFIED
//   (on a TPM without an EK certificate) set
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const helper = process.env.OSTREL_DEVICE_KEY;
const uncertified = process.env.OSTREL_DEVICE_KEY_UNCERTIFIED;
const ca = process.env.OSTREL_EK_CA;

// The examples as a developer has them: outside the tree, with the packed
// package in node_modules.
const copies = mkdtempSync(join(tmpdir(), 'ostrel-examples-'));
before(async () => {
  await promisify(execFile)(join(here, 'install.sh'), [copies]);
});
after(() => rmSync(copies, { recursive: true, force: true }));

const servers = [];
after(() => { for (const s of servers) s.child.kill(); });

// server.mjs with `args`, once it listens: its URL and its log so far.
async function server(...args) {
  const child = spawn(process.execPath, [join(copies, 'server.mjs'), ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const s = { child, log: '' };
  servers.push(s);
  child.stdout.setEncoding('utf8');
  s.url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      s.log += chunk;
      const listening = /^listening on (\S+)$/m.exec(s.log);
      if (listening) resolve(listening[1]);
    });
    child.on('exit', () => reject(new Error(`server.mjs ended: ${s.log}`)));
  });
  return s;
}

// attest.mjs against `url` with the helper `deviceKey`: { status, out, err }.
async function attest(url, deviceKey = helper) {
  try {
    const { stdout, stderr } = await promisify(execFile)(process.execPath,
      [join(copies, 'attest.mjs'), '--server', url, '--device-key', deviceKey],
      { env: { PATH: '/usr/bin:/bin' } });
    return { status: 0, out: stdout, err: stderr };
  } catch (e) {
    return { status: e.code, out: e.stdout, err: e.stderr };
  }
}

test('the copies import the package by name, from their own node_modules', () => {
  for (const [file, name] of [['server.mjs', 'ostrel-helpers/attestation'], ['attest.mjs', 'ostrel-helpers'],
    ['host.mjs', 'ostrel-helpers']]) {
    const text = readFileSync(join(copies, file), 'utf8');
    assert.match(text, new RegExp(`\\bfrom '${name}';$`, 'm'), file);
    assert.doesNotMatch(text, /from '\.\.?\//, file);
  }
  const installed = JSON.parse(readFileSync(join(copies, 'node_modules', 'ostrel-helpers', 'package.json'),
    'utf8'));
  assert.equal(installed.name, 'ostrel-helpers');
});

test('the host enrolls with the server and has its device key attested', async () => {
  const s = await server('--root', join(ca, 'root.pem'), '--intermediate', join(ca, 'issuercert.pem'));
  assert.match(s.url, /^http:\/\/127\.0\.0\.1:\d+$/, 'loopback only');
  const run = await attest(s.url);
  assert.equal(run.status, 0, run.err);
  // swtpm's EK certificate names IBM's PCI vendor ID, the model and its date.
  const tpm = JSON.stringify({ manufacturer: 'id:00001014', model: 'swtpm', version: '20191023' });
  assert.equal(run.out.split('\n')[0], `enrolled: ${tpm}`);
  assert.match(run.out, /\ndevice key: 04[0-9a-f]{128} \(attested\)\n$/);
  const key = /device key: (04[0-9a-f]{128})/.exec(run.out)[1];
  assert.ok(s.log.split('\n').some((line) => /^enrolled [0-9a-f-]{36}: /.test(line) && line.endsWith(tpm)), s.log);
  assert.match(s.log, new RegExp(`^certified for [0-9a-f-]{36}: ${key}$`, 'm'));
});

test('a server with the makers\' certificates alone refuses the tests\' CA, and says why', async () => {
  const s = await server();
  const run = await attest(s.url);
  assert.equal(run.status, 1);
  assert.match(run.err, /^failed: \/enrollments: 403: the endorsement certificate is not from a trusted root: its path ends at the endorsement certificate itself, whose issuer main TPM Intermediate CA is neither a root nor an intermediate\n$/);
  assert.match(s.log, /refused: the endorsement certificate is not from a trusted root/);
});

test('a TPM without an EK certificate: refused, naming the option; enrolled with it', async () => {
  const refusing = await server();
  const refused = await attest(refusing.url, uncertified);
  assert.equal(refused.status, 1);
  assert.equal(refused.err, 'failed: /enrollments: 403: no endorsement certificate: this server enrolls ' +
    'a TPM without one only when started with --accept-without-certificate\n');

  const s = await server('--accept-without-certificate');
  const run = await attest(s.url, uncertified);
  assert.equal(run.status, 0, run.err);
  assert.match(run.out, /^enrolled: a TPM without a certificate\ndevice key: 04[0-9a-f]{128} \(attested\)\n$/);
  assert.match(s.log, /^enrolled [0-9a-f-]{36}: no certificate$/m);
  // The option is for a TPM without a certificate: one with a certificate
  // from a CA that the server does not trust is refused all the same.
  const other = await attest(s.url);
  assert.equal(other.status, 1);
  assert.match(other.err, /^failed: \/enrollments: 403: the endorsement certificate /);
});

test('the server refuses what it did not ask for, and malformed requests', async () => {
  const s = await server();
  const post = async (path, body, method = 'POST') => {
    const response = await fetch(new URL(path, s.url), { method, body: method === 'POST' ? body : undefined });
    return [response.status, (await response.json()).error];
  };
  for (const [path, body, status, error] of [
    ['/enrollments', '{}', 400, /attestationPublic is not Base64/],
    ['/enrollments', '[1]', 400, /not a JSON object/],
    ['/enrollments', 'x'.repeat(70000), 400, /too large/],
    ['/enrollments', '{"attestationPublic":"AAAA","endorsementKey":"AAAA"}', 403, /attestation key is truncated/],
    ['/enrollments/finish', '{"enrollment":"x","credential":"AAAA"}', 403, /no such enrollment/],
    ['/challenges', '{"device":"x"}', 403, /no such device/],
    ['/certifications', '{"device":"x","challenge":"AAAA"}', 403, /not a challenge of this server/],
    ['/nothing', '{}', 404, /no such thing/],
  ]) {
    const [got, why] = await post(path, body);
    assert.equal(got, status, path);
    assert.match(why, error, path);
  }
  assert.equal((await post('/enrollments', undefined, 'GET'))[0], 404);
});
