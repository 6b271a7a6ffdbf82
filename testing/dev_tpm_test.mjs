// scripts/dev-tpm.sh as a host developer uses it: start, then the helper
// that it printed asked at once through the package, the lines that it
// printed pasted as they are (the package's option; the example server's
// command and its host's, on their copies out of the tree), a stop and a
// start that keep the TPM, and a stop that ends it.
//
//   node --test dev_tpm_test.mjs   with OSTREL_DEV_TPM_DIR (a folder of
//   the build tree for the TPM, its CA and the helper's build) set
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { dirname, isAbsolute, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { createKey, sign, HelperFailed } from '../node/index.mjs';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
const script = join(root, 'scripts', 'dev-tpm.sh');
const folder = process.env.OSTREL_DEV_TPM_DIR;
const env = { PATH: process.env.PATH, OSTREL_DEV_TPM_DIR: folder };

const run = async (file, args, options = {}) => {
  try {
    const { stdout, stderr } = await promisify(execFile)(file, args, { env, ...options });
    return { status: 0, out: stdout, err: stderr };
  } catch (e) {
    return { status: e.code, out: e.stdout ?? '', err: e.stderr ?? e.message };
  }
};
const devTpm = (command) => run(script, [command], { maxBuffer: 1 << 24 });

const servers = [];
after(async () => {
  for (const child of servers) child.kill();
  await devTpm('stop');
});

// The value of the printed line "NAME: VALUE".
const printed = (out, name) => {
  const line = new RegExp(`^${name}: (.*)$`, 'm').exec(out);
  assert.ok(line, `no line "${name}:" in:\n${out}`);
  return line[1];
};

// The X9.63 point as a key that node:crypto verifies with.
const publicKeyOf = (point) => createPublicKey({ key: Buffer.concat([
  Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex'), point]),
format: 'der', type: 'spki' });

let started;
let helper;
let key;

test('start builds a helper on its own TPM, which makes a key at once and signs with it', async () => {
  // Copies of the examples of this tree, not of an earlier run's.
  rmSync(join(folder, 'examples'), { recursive: true, force: true });
  started = await devTpm('start');
  assert.equal(started.status, 0, started.err);
  helper = printed(started.out, 'Helper');
  assert.ok(isAbsolute(helper) && helper.startsWith(folder), helper);
  for (const name of ['EK root', 'EK intermediate']) {
    const pem = printed(started.out, name);
    assert.ok(isAbsolute(pem) && pem.startsWith(folder), pem);
    assert.match(readFileSync(pem, 'utf8'), /^-----BEGIN CERTIFICATE-----\n/);
  }
  // The option line, pasted into an options object.
  const option = /^ {2}(deviceKey: '[^']+',)$/m.exec(started.out);
  assert.ok(option, started.out);
  const options = new Function(`return { ${option[1]} };`)();
  assert.deepEqual(options, { deviceKey: helper });

  // No wait and no second try: the first request after start is answered.
  const created = await createKey(options);
  assert.notEqual(created, null, 'the helper finds its TPM');
  assert.equal(created.publicKey.length, 65);
  const message = Buffer.from('hello from the first hour');
  const signed = await sign(created.key, message, options);
  assert.ok(signed.publicKey.equals(created.publicKey));
  assert.ok(verify('sha256', message, publicKeyOf(created.publicKey), signed.signature));
  key = created;
});

test('the example server that start printed attests the helper\'s key', async () => {
  assert.ok(started?.status === 0, 'start ran');
  const command = (name) => {
    const line = new RegExp(`^ {2}node (\\S+/${name}\\.mjs(?: \\S+)*)$`, 'm').exec(started.out);
    assert.ok(line, started.out);
    assert.ok(line[1].startsWith(join(folder, 'examples')), 'copies out of the tree');
    return line[1].split(' ');
  };
  const child = spawn(process.execPath, command('server'), { stdio: ['ignore', 'pipe', 'inherit'] });
  servers.push(child);
  child.stdout.setEncoding('utf8');
  let log = '';
  const url = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      log += chunk;
      const listening = /^listening on (\S+)$/m.exec(log);
      if (listening) resolve(listening[1]);
    });
    child.on('exit', () => reject(new Error(`server.mjs ended: ${log}`)));
  });
  const attest = await run(process.execPath, command('attest').map((arg) => (arg === 'URL' ? url : arg)));
  assert.equal(attest.status, 0, attest.err);
  assert.match(attest.out, /^enrolled: \{"manufacturer":"id:00001014","model":"swtpm",/);
  assert.match(attest.out, /\ndevice key: 04[0-9a-f]{128} \(attested\)\n$/);
});

test('a stop and a start keep the TPM: a key made before still signs; a stop ends it', async () => {
  assert.ok(key, 'a key was made');
  const stopped = await devTpm('stop');
  assert.equal(stopped.status, 0, stopped.err);
  assert.ok(!existsSync(join(folder, 'tpm', 'pid')), 'swtpm is gone');
  await assert.rejects(sign(key.key, Buffer.from('x'), { deviceKey: helper }), HelperFailed);

  const again = await devTpm('start');
  assert.equal(again.status, 0, again.err);
  assert.equal(printed(again.out, 'Helper'), helper);
  const message = Buffer.from('after a restart');
  const signed = await sign(key.key, message, { deviceKey: helper });
  assert.ok(verify('sha256', message, publicKeyOf(key.publicKey), signed.signature));
});

test('anything but start and stop is a usage error', async () => {
  const wrong = await run(script, ['restart']);
  assert.equal(wrong.status, 2);
  assert.match(wrong.err, /^usage: .*dev-tpm\.sh start \| stop/);
});
