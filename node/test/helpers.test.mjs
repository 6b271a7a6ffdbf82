// The package against the built helpers: the device-key helper on the
// tests' software TPM, the probe and the list on a weston that this test
// starts, and helpers that misbehave.
//
//   node --test   with OSTREL_DEVICE_KEY, OSTREL_DISPLAY_SIZE,
//   OSTREL_DISPLAY_LIST, OSTREL_WAYLAND_GLOBALS and OSTREL_TEST_STATE (a
//   scratch folder) set
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { ChildProcess, spawn, execFileSync } from 'node:child_process';
import { createPublicKey, verify } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import * as host from '../index.mjs';
import { wakeRoomMs } from './time_bounds.mjs';

const helper = process.env.OSTREL_DEVICE_KEY;
const probe = process.env.OSTREL_DISPLAY_SIZE;
const displayList = process.env.OSTREL_DISPLAY_LIST;
const key = { deviceKey: helper };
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
  const created = await host.createKey(key);
  assert.notEqual(created, null);
  const signed = await host.sign(created.key, Buffer.from('hello'), key);
  assert.deepEqual(signed.publicKey, created.publicKey);
  assert.ok(verifies(created.publicKey, signed.signature, Buffer.from('hello')));
  assert.ok(!verifies(created.publicKey, signed.signature, Buffer.from('hello!')));
});

test('a refused request is a failure', async () => {
  // Base64, but of no key: the helper refuses it.
  await assert.rejects(host.sign('bm90IGEga2V5', Buffer.from('hello'), key), host.HelperFailed);
});

test('helpers that misbehave are failures', async () => {
  for (const bad of ['/bin/echo', '/bin/false', '/nonexistent/helper'])
    await assert.rejects(host.createKey({ deviceKey: bad }), host.HelperFailed);
  const start = performance.now();
  const hangs = join(process.env.OSTREL_TEST_STATE, 'hangs');
  writeFileSync(hangs, '#!/bin/sh\nexec sleep 30\n', { mode: 0o755 });
  await assert.rejects(host.createKey({ deviceKey: hangs, timeoutMs: 500 }), /no answer/);
  assert.ok(performance.now() - start < 500 + wakeRoomMs);
});

test('every function settles at its limit, whatever the child does', async () => {
  // A helper that the kernel holds: SIGKILL reaches it only when the kernel
  // lets it go, so it neither ends nor lets its pipes go (nor does the
  // grandchild that it left). Played by a child that SIGKILL only stops.
  const stuck = join(process.env.OSTREL_TEST_STATE, 'stuck');
  writeFileSync(stuck, '#!/bin/sh\ncat >/dev/null\nsleep 30 &\necho $! >>"$0.left"\nwait\n', { mode: 0o755 });
  rmSync(`${stuck}.left`, { force: true });
  const kill = ChildProcess.prototype.kill;
  const held = [];
  ChildProcess.prototype.kill = function held_(signal) {
    held.push(this);
    return kill.call(this, signal === 'SIGKILL' ? 'SIGSTOP' : signal);
  };
  try {
    const options = { deviceKey: stuck, displaySize: stuck, displayList: stuck, env: {}, timeoutMs: 300 };
    const display = { id: 1, bounds: { x: 0, y: 0, width: 1, height: 1 }, scaleFactor: 1 };
    for (const [name, call] of [['createKey', () => host.createKey(options)],
                                ['sign', () => host.sign('a2V5', Buffer.from('x'), options)],
                                ['enroll', () => host.enroll(options)],
                                ['activate', () => host.activate('a2V5',
                                  { credentialBlob: Buffer.from('b'), encryptedSecret: Buffer.from('s') }, options)],
                                ['certify', () => host.certify('a2V5', 'a2V5', Buffer.from('c'), options)],
                                ['displaySize', () => host.displaySize(1, options)],
                                ['displaySizes', () => host.displaySizes([display], options)]]) {
      const start = performance.now();
      await assert.rejects(call(), host.HelperFailed, name);
      const took = performance.now() - start;
      // Not before its limit, on the clock that the package keeps it on.
      assert.ok(took >= 300 && took < 300 + wakeRoomMs, `${name} settled after ${took} ms`);
    }
    assert.ok(held.length >= 7);
  } finally {
    ChildProcess.prototype.kill = kill;
    for (const child of held) {
      kill.call(child, 'SIGKILL');
      kill.call(child, 'SIGCONT');
    }
    for (const pid of readFileSync(`${stuck}.left`, 'latin1').split('\n').filter(Boolean))
      process.kill(Number(pid), 'SIGKILL');
  }
});

test('the display size of a wl_output, by its registry name', async () => {
  const names = outputs();
  assert.equal(names.length, 1);
  // weston's headless output has as many millimetres as pixels.
  const options = { displaySize: probe, displayList, env: wayland };
  assert.deepEqual(await host.displaySize(names[0], options), [1280, 800]);
  assert.equal(await host.displaySize(4294967295, options), null);
  // As Electron gives the display on native Wayland: the registry name as the
  // id, the logical bounds.
  const display = { id: Number(names[0]), bounds: { x: 0, y: 0, width: 1280, height: 800 }, scaleFactor: 1 };
  assert.deepEqual(await host.displaySizes([display, { ...display, id: 4242 }], options),
                   [[1280, 800], null]);
});

test('the example host, on the package', () => {
  // Copied out of the tree with the packed package, as a developer has it.
  const copies = mkdtempSync(join(tmpdir(), 'ostrel-examples-'));
  after(() => rmSync(copies, { recursive: true, force: true }));
  execFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'examples', 'install.sh'), [copies]);
  const example = join(copies, 'host.mjs');
  const names = outputs();
  const out = execFileSync(process.execPath, [example, '--device-key', helper, '--display-size', probe,
    '--display-list', displayList, '--display', names[0]], { env: { ...wayland, PATH: '/usr/bin:/bin' } })
    .toString();
  assert.match(out, /^public key: 04[0-9a-f]{128} \(same on signing\)\nsignature: 30[0-9a-f]+\n/);
  assert.match(out, /\ndisplay: 1280 x 800 mm\n$/);
});
