// The example Node.js host against the built helpers: the device-key helper
// on the tests' software TPM, the probe on a weston that this test starts,
// with a registry name, and helpers that misbehave.
//
//   node --test host_test.mjs   with OSTREL_DEVICE_KEY, OSTREL_DISPLAY_SIZE,
//   OSTREL_WAYLAND_GLOBALS and OSTREL_TEST_STATE (a scratch folder) set
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import * as host from './host.mjs';

const helper = process.env.OSTREL_DEVICE_KEY;
const probe = process.env.OSTREL_DISPLAY_SIZE;
const globals = process.env.OSTREL_WAYLAND_GLOBALS;
const runtime = join(process.env.OSTREL_TEST_STATE, 'runtime');
const wayland = { WAYLAND_DISPLAY: 'weston-node-host', XDG_RUNTIME_DIR: runtime };
const spki = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');

function verifies(point, signature, message) {
  const key = createPublicKey({ key: Buffer.concat([spki, point]), format: 'der', type: 'spki' });
  return verify('sha256', message, key, signature);
}

function outputs() {
  try {
    return execFileSync(globals, { env: wayland }).toString().split('\n')
      .map((line) => line.split(' ')).filter((f) => f[1] === 'wl_output').map((f) => f[0]);
  } catch {
    return [];
  }
}

let weston;
before(async () => {
  rmSync(runtime, { recursive: true, force: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  weston = spawn('/usr/bin/weston', ['--backend=headless-backend.so',
    `--socket=${wayland.WAYLAND_DISPLAY}`, '--width=1280', '--height=800', '--no-config',
    '--idle-time=0'], { env: { ...wayland, PATH: '/usr/bin:/bin' }, stdio: 'ignore' });
  for (let i = 0; i < 200 && outputs().length === 0; ++i) await sleep(50);
});
after(() => weston.kill());

test('creates a key and signs with it', async () => {
  const created = await host.createKey(helper);
  assert.notEqual(created, null);
  const signed = await host.sign(helper, created.key, Buffer.from('hello'));
  assert.deepEqual(signed.publicKey, created.publicKey);
  assert.ok(verifies(created.publicKey, signed.signature, Buffer.from('hello')));
  assert.ok(!verifies(created.publicKey, signed.signature, Buffer.from('hello!')));
});

test('a refused request is a failure', async () => {
  await assert.rejects(host.sign(helper, 'not a key', Buffer.from('hello')), host.HelperFailed);
});

test('helpers that misbehave are failures', async () => {
  host.limits.timeoutMs = 1000;
  try {
    for (const bad of ['/bin/echo', '/nonexistent/helper'])
      await assert.rejects(host.createKey(bad), host.HelperFailed);
    const start = Date.now();
    await assert.rejects(host.runHelper(['/bin/sleep', '30']), /no answer/);
    assert.ok(Date.now() - start < 5000);
  } finally {
    host.limits.timeoutMs = 30000;
  }
});

test('the display size of a wl_output, by its registry name', async () => {
  const names = outputs();
  assert.equal(names.length, 1);
  // weston's headless output has as many millimetres as pixels.
  assert.deepEqual(await host.displaySize(probe, names[0], wayland), [1280, 800]);
  assert.equal(await host.displaySize(probe, 4294967295, wayland), null);
});
