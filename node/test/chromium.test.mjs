// displaySizes with real Chromium as the host: Debian's chromium, headed on
// display servers of the test's own, with an unpacked extension that posts
// chrome.system.display.getInfo() (Chromium's display code, which
// Electron's screen module shares) to a local HTTP server of the test. Each
// display becomes an Electron-shaped Display (the id a JavaScript Number,
// the scale factor that the test forced, and on X11 the pixel origin, as
// Electron gives them), and displaySizes must give the sizes the test set.
//
//   node --test chromium.test.mjs   with OSTREL_DISPLAY_SIZE,
//   OSTREL_DISPLAY_LIST, OSTREL_X_SET_EDID, OSTREL_WAYLAND_GLOBALS,
//   OSTREL_XSERVER_SCRIPT, OSTREL_TEST_STATE (a scratch folder) and
//   OSTREL_TEST_X_DISPLAYS (the first of four free X display numbers) set
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { displaySizes } from '../index.mjs';

const state = process.env.OSTREL_TEST_STATE;
const options = { displaySize: process.env.OSTREL_DISPLAY_SIZE, displayList: process.env.OSTREL_DISPLAY_LIST };
const firstX = Number(process.env.OSTREL_TEST_X_DISPLAYS);
const runtime = join(state, 'runtime');
rmSync(state, { recursive: true, force: true });
mkdirSync(runtime, { recursive: true, mode: 0o700 });
const PATH = '/usr/bin:/bin';

// Services, each in a process group of its own, all stopped at the end.
const services = [];
function start(command, args, env, name) {
  const child = spawn(command, args, { env: { PATH, ...env }, detached: true,
    stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  child.stderr.on('data', (chunk) => log.push(chunk));
  const kill = (signal) => { try { process.kill(-child.pid, signal); } catch {} };
  const service = { child, log: () => Buffer.concat(log).toString(), name,
    stop: () => kill('SIGKILL'),
    // Asked to end first, so that an X server removes its lock and socket,
    // which a later run on the same display would otherwise meet.
    end: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        kill('SIGTERM');
        await Promise.race([exited, sleep(3000)]);
      }
      kill('SIGKILL');
    } };
  services.push(service);
  return service;
}
after(async () => { await Promise.all(services.map((s) => (s.end ? s.end() : s.stop()))); });

// Waits for `ready`; when it never is, the error carries the log of
// `service`, if one is given.
async function until(what, ready, ms = 20000, service = undefined) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) if (await ready()) return;
  throw new Error(`not ready: ${what}${service ? `; its log:\n${service.log()}` : ''}`);
}

function wlOutputs(env) {
  try {
    return execFileSync(process.env.OSTREL_WAYLAND_GLOBALS, { env: { PATH, ...env } }).toString()
      .split('\n').map((l) => l.split(' ')).filter((f) => f[1] === 'wl_output').map((f) => f[0]);
  } catch {
    return [];
  }
}
const xrandr = (env, ...args) => execFileSync('/usr/bin/xrandr', args, { env: { PATH, ...env } }).toString();
// Whether the X server of `display` answers. Its socket alone does not
// tell: a server killed by an earlier run leaves its socket behind.
function answers(display) {
  try {
    xrandr({ DISPLAY: display }, '-q');
    return true;
  } catch {
    return false;
  }
}

// An EDID of 128 bytes, as a monitor gives it: vendor, product, serial and
// name, and its size in centimetres.
function edid({ vendor = 'OST', product, serial = 1, name }) {
  const b = Buffer.alloc(128);
  Buffer.from([0, 255, 255, 255, 255, 255, 255, 0]).copy(b, 0);
  const letter = (i) => vendor.charCodeAt(i) - 64;
  b.writeUInt16BE((letter(0) << 10) | (letter(1) << 5) | letter(2), 8);
  b.writeUInt16LE(product, 10);
  b.writeUInt32LE(serial, 12);
  Object.assign(b, { 16: 1, 17: 2024 - 1990, 18: 1, 19: 4, 20: 0xa5, 21: 60, 22: 34, 23: 120, 24: 0x0a });
  b.fill(1, 38, 54);  // no standard timings
  const text = (at, tag, value) => {
    b[at + 3] = tag;
    Buffer.from(`${value}\n`.padEnd(13, ' '), 'latin1').copy(b, at + 5);
  };
  text(54, 0xfc, name);
  text(72, 0xff, `S${serial}`);
  b[93] = 0x10;
  b[111] = 0x10;
  let sum = 0;
  for (let i = 0; i < 127; ++i) sum += b[i];
  b[127] = (256 - (sum % 256)) % 256;
  return b.toString('hex');
}

// What Chromium, headed on the server that `env` names, reports of its
// displays.
let runs = 0;
async function chromiumDisplays(platform, env, flags = []) {
  const run = ++runs;
  let resolve;
  const posted = new Promise((r) => { resolve = r; });
  const server = createServer((req, res) => {
    const body = [];
    req.on('data', (c) => body.push(c));
    req.on('end', () => { res.end(); resolve(JSON.parse(Buffer.concat(body).toString())); });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const extension = join(state, `extension-${run}`);
  mkdirSync(extension, { recursive: true });
  writeFileSync(join(extension, 'manifest.json'), JSON.stringify({
    manifest_version: 3, name: 'displays', version: '1', permissions: ['system.display'],
    host_permissions: ['http://127.0.0.1/*'], background: { service_worker: 'worker.js' } }));
  writeFileSync(join(extension, 'worker.js'), `chrome.system.display.getInfo((info) =>
    fetch('http://127.0.0.1:${server.address().port}/', { method: 'POST', body: JSON.stringify(info) }));`);
  const chromium = start('/usr/bin/chromium', [`--ozone-platform=${platform}`, '--no-sandbox',
    '--disable-gpu', `--user-data-dir=${join(state, `profile-${run}`)}`, '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-quic', '--disable-features=DisableLoadExtensionCommandLineSwitch',
    `--load-extension=${extension}`, ...flags, 'about:blank'],
    { HOME: join(state, 'home'), ...env }, 'chromium');
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Chromium reported no displays: ${chromium.log().slice(-2000)}`)),
                       60000);
  });
  try {
    return await Promise.race([posted, late]);
  } finally {
    clearTimeout(timer);
    chromium.stop();
    server.closeAllConnections();
    server.close();
  }
}

// Chromium's displays as Electron gives them: the id as a Number, the scale
// factor, and on X11 the pixel origin (known to the test, which laid the
// outputs out), unless `nativeOrigin` is false.
function electron(info, { scaleFactor = 1, origins = null } = {}) {
  return info.map((d, i) => ({
    id: Number(d.id),
    bounds: { x: d.bounds.left, y: d.bounds.top, width: d.bounds.width, height: d.bounds.height },
    scaleFactor,
    ...(origins ? { nativeOrigin: origins[i] } : {}),
  }));
}
const byLeft = (info) => [...info].sort((a, b) => a.bounds.left - b.bounds.left);
function list(env) {
  return JSON.parse(execFileSync(options.displayList, { env }).toString());
}

test('X11 with EDIDs, on a server that asks for a cookie', async (t) => {
  const n = firstX;
  const cookie = join(state, 'xauthority');
  execFileSync('/usr/bin/xauth', ['-q', '-f', cookie, 'add', `:${n}`, '.', randomBytes(16).toString('hex')],
               { stdio: 'ignore' });
  execFileSync(process.env.OSTREL_XSERVER_SCRIPT, ['start', join(state, 'xorg'), String(n), cookie]);
  services.push({ stop: () => execFileSync(process.env.OSTREL_XSERVER_SCRIPT, ['stop', join(state, 'xorg')]) });
  const x = { DISPLAY: `:${n}`, XAUTHORITY: cookie };
  xrandr(x, '--addmode', 'DUMMY1', '800x600');
  xrandr(x, '--output', 'DUMMY0', '--mode', '1024x768', '--set', 'WIDTH_MM', '600', '--set', 'HEIGHT_MM', '340');
  xrandr(x, '--output', 'DUMMY1', '--mode', '800x600', '--right-of', 'DUMMY0',
         '--set', 'WIDTH_MM', '400', '--set', 'HEIGHT_MM', '300');
  const setEdids = (a, b) => {
    execFileSync(process.env.OSTREL_X_SET_EDID, ['DUMMY0', a], { env: { PATH, ...x } });
    execFileSync(process.env.OSTREL_X_SET_EDID, ['DUMMY1', b], { env: { PATH, ...x } });
    xrandr(x);  // a query that probes, so that the server takes the changes
  };
  setEdids(edid({ product: 7, name: 'Ostrel A' }), edid({ product: 8, name: 'Ostrel B' }));
  const expected = [[600, 340], [400, 300]];
  const origins = [{ x: 0, y: 0 }, { x: 1024, y: 0 }];

  const info = byLeft(await chromiumDisplays('x11', x));
  t.diagnostic(`Chromium's ids: ${info.map((d) => d.id).join(', ')}`);
  assert.equal(info.length, 2);
  for (const d of info) assert.ok(Number(d.id) > 0xffffffff, `an EDID-based id: ${d.id}`);
  const listed = list(x);
  t.diagnostic(`the list: ${JSON.stringify(listed)}`);
  assert.deepEqual(listed.map((o) => [o.name, o.x, o.y, o.width, o.height]),
                   [['DUMMY0', 0, 0, 1024, 768], ['DUMMY1', 1024, 0, 800, 600]]);
  assert.deepEqual(await displaySizes(electron(info, { origins }), { ...options, env: x }), expected);
  assert.deepEqual(await displaySizes(electron(info), { ...options, env: x }), expected, 'without a native origin');
  // Without the cookie, neither the list nor the probe gets in.
  assert.deepEqual(await displaySizes(electron(info, { origins }), { ...options, env: { DISPLAY: x.DISPLAY } }),
                   [null, null]);

  // At a forced scale factor of 2 the bounds are halved; the scale factor
  // leads back to the pixels.
  const scaled = byLeft(await chromiumDisplays('x11', x, ['--force-device-scale-factor=2']));
  assert.deepEqual(scaled.map((d) => d.bounds.width), [512, 400]);
  assert.deepEqual(await displaySizes(electron(scaled, { scaleFactor: 2 }), { ...options, env: x }), expected);

  // Two monitors of one model: as Numbers their ids may be one; their places
  // tell them apart.
  const same = edid({ product: 9, name: 'Ostrel C' });
  setEdids(same, same);
  const twins = byLeft(await chromiumDisplays('x11', x));
  t.diagnostic(`Chromium's ids for the same EDID: ${twins.map((d) => d.id).join(', ')}`);
  assert.deepEqual(await displaySizes(electron(twins, { origins }), { ...options, env: x }), expected);
});

test('Xvfb: no physical size, every display declined', async (t) => {
  const n = firstX + 1;
  start('/usr/bin/Xvfb', [`:${n}`, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {}, 'xvfb');
  await until('Xvfb', () => answers(`:${n}`));
  const x = { DISPLAY: `:${n}` };
  const info = await chromiumDisplays('x11', x);
  t.diagnostic(`Chromium's ids: ${info.map((d) => d.id).join(', ')}; the list: ${JSON.stringify(list(x))}`);
  assert.equal(info.length, 1);
  assert.equal(info[0].id, String(list(x)[0].id), 'the output\'s XID');
  assert.deepEqual(await displaySizes(electron(info, { origins: [{ x: 0, y: 0 }] }), { ...options, env: x }), [null]);
});

test('weston with Xwayland: X11-mode Chromium with both variables set, and native Wayland', async (t) => {
  const wayland = { WAYLAND_DISPLAY: 'chromium-weston', XDG_RUNTIME_DIR: runtime };
  const weston = start('/usr/bin/weston', ['--backend=headless-backend.so', `--socket=${wayland.WAYLAND_DISPLAY}`,
    '--width=1024', '--height=640', '--no-config', '--idle-time=0', '--xwayland'], wayland, 'weston');
  await until('weston and Xwayland', () => /listening on display :\d+/.test(weston.log()) && wlOutputs(wayland).length === 1);
  const both = { ...wayland, DISPLAY: /listening on display (:\d+)/.exec(weston.log())[1] };
  const info = await chromiumDisplays('x11', both);
  const listed = list(both);
  t.diagnostic(`X11-mode Chromium's ids: ${info.map((d) => d.id).join(', ')}; the list: ${JSON.stringify(listed)}`);
  assert.equal(info.length, 1);
  assert.equal(info[0].id, String(listed.find((o) => o.server === 'x11').id), 'the XWAYLAND output\'s XID');
  // weston's headless output has as many millimetres as pixels.
  assert.deepEqual(await displaySizes(electron(info, { origins: [{ x: 0, y: 0 }] }), { ...options, env: both }),
                   [[1024, 640]]);
  const native = await chromiumDisplays('wayland', wayland);
  t.diagnostic(`Wayland Chromium's ids: ${native.map((d) => d.id).join(', ')}`);
  assert.deepEqual(native.map((d) => d.id), wlOutputs(wayland));
  assert.deepEqual(await displaySizes(electron(native), { ...options, env: both }), [[1024, 640]]);
});

test('native Wayland with several outputs: weston on Xvfb', async (t) => {
  const n = firstX + 2;
  // 10 pixels a millimetre.
  start('/usr/bin/Xvfb', [`:${n}`, '-screen', '0', '4000x3000x24', '-dpi', '254', '-nolisten', 'tcp',
    '-noreset'], {}, 'xvfb');
  await until('Xvfb', () => answers(`:${n}`));
  const wayland = { WAYLAND_DISPLAY: 'chromium-weston-x11', XDG_RUNTIME_DIR: runtime };
  const ini = join(state, 'weston-x11.ini');
  writeFileSync(ini, '[core]\nidle-time=0\n[output]\nname=screen0\nmode=1000x800\n[output]\nname=screen1\nmode=1000x600\n');
  const weston = start('/usr/bin/weston', ['--backend=x11-backend.so', '--use-pixman', '--output-count=2',
    `--socket=${wayland.WAYLAND_DISPLAY}`, `--config=${ini}`], { ...wayland, DISPLAY: `:${n}` }, 'weston');
  await until('weston', () => wlOutputs(wayland).length === 2, 20000, weston);
  const info = byLeft(await chromiumDisplays('wayland', wayland));
  t.diagnostic(`Chromium's ids: ${info.map((d) => d.id).join(', ')}; the list: ${JSON.stringify(list(wayland))}`);
  assert.equal(info.length, 2);
  assert.deepEqual(await displaySizes(electron(info), { ...options, env: wayland }), [[100, 80], [100, 60]]);
});

test('GNOME\'s mutter, headless with virtual monitors: no physical size', async (t) => {
  const wayland = { WAYLAND_DISPLAY: 'chromium-mutter', XDG_RUNTIME_DIR: runtime };
  const mutter = start('/usr/bin/dbus-run-session', ['--', '/usr/bin/mutter', '--headless', '--wayland',
    '--no-x11', `--wayland-display=${wayland.WAYLAND_DISPLAY}`, '--virtual-monitor', '1280x800',
    '--virtual-monitor', '1024x768'], { ...wayland, HOME: join(state, 'home') }, 'mutter');
  await until('mutter', () => wlOutputs(wayland).length === 2, 30000).catch((e) => {
    throw new Error(`${e.message}: ${mutter.log().slice(-2000)}`);
  });
  const info = byLeft(await chromiumDisplays('wayland', wayland));
  t.diagnostic(`Chromium's ids: ${info.map((d) => d.id).join(', ')}; the list: ${JSON.stringify(list(wayland))}`);
  assert.deepEqual(info.map((d) => d.id).sort(), wlOutputs(wayland).sort());
  assert.deepEqual(await displaySizes(electron(info), { ...options, env: wayland }), [null, null]);
});
