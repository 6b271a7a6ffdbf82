// displaySizes' matching of Electron's displays to the outputs of the
// display list, against stubbed helpers: a list that prints a given answer,
// and a probe that answers from a table of "server:id", where the server is
// the one whose variables alone it was given (any other environment is a
// failure of the package, and the stub then exits with status 3).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { displaySizes, displaySize, HelperFailed } from '../index.mjs';

const work = mkdtempSync(join(tmpdir(), 'ostrel-node-'));
let scripts = 0;
function script(body) {
  const path = join(work, `stub-${++scripts}`);
  writeFileSync(path, `#!/bin/sh\n${body}\n`);
  chmodSync(path, 0o755);
  return path;
}
const quote = (text) => `'${text.replaceAll("'", "'\\''")}'`;
function list(outputs, status = 0) {
  return script(`printf %s ${quote(typeof outputs === 'string' ? outputs : JSON.stringify(outputs))}\nexit ${status}`);
}
function probe(sizes) {
  const cases = Object.entries(sizes).map(([key, [w, h]]) =>
    `  ${key}) printf '%.3f %.3f\\n' ${w} ${h} ;;`).join('\n');
  return script(`
if [ -n "$WAYLAND_DISPLAY" ] && [ -z "$DISPLAY$XAUTHORITY$HOME" ]; then s=wayland
elif [ -n "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY$XDG_RUNTIME_DIR" ]; then s=x11
else exit 3; fi
case "$s:$1" in
${cases}
  *) exit 1 ;;
esac`);
}
const env = { DISPLAY: ':0', XAUTHORITY: '/run/user/1000/xauth', HOME: '/home/u',
              WAYLAND_DISPLAY: 'wayland-0', XDG_RUNTIME_DIR: '/run/user/1000', SECRET: 'not for them' };
const x11 = (id, x, y, width, height) => ({ server: 'x11', id, name: `X${id}`, x, y, width, height });
const wl = (id, x, y, width, height) => ({ server: 'wayland', id, x, y, width, height });
const display = (id, x, y, width, height, more = {}) =>
  ({ id, bounds: { x, y, width, height }, scaleFactor: 1, ...more });
// Chromium's ids for two monitors with EDIDs, above 2^53: rounded as Numbers.
const edidA = 21441780983909198;
const edidB = 4692823621581903;

const sizes = { 'wayland:12': [527, 296], 'wayland:13': [600, 340], 'x11:78': [344, 194],
                'x11:79': [597, 336], 'x11:33': [527, 296], 'wayland:33': [300, 200] };

test('each display gets its own output\'s size, or null', async () => {
  const cases = [
    { what: 'native Wayland: the registry name, where the output lies',
      outputs: [wl(12, 0, 0, 1280, 800), wl(13, 1280, 0, 1920, 1080)],
      displays: [display(13, 1280, 0, 1920, 1080), display(12, 0, 0, 1280, 800)],
      answers: [[600, 340], [527, 296]] },
    { what: 'X11 with EDIDs: the native origin and the pixel size decide',
      outputs: [x11(78, 0, 0, 1920, 1080), x11(79, 1920, 0, 2560, 1440)],
      displays: [display(edidA, 1920, 0, 2560, 1440, { nativeOrigin: { x: 1920, y: 0 } }),
                 display(edidB, 0, 0, 1920, 1080, { nativeOrigin: { x: 0, y: 0 } })],
      answers: [[597, 336], [344, 194]] },
    { what: 'X11 with EDIDs, no native origin: the bounds times the scale factor',
      outputs: [x11(78, 0, 0, 1920, 1080), x11(79, 1920, 0, 2560, 1440)],
      displays: [display(edidA, 960, 0, 1280, 720, { scaleFactor: 2 }),
                 display(edidB, 0, 0, 960, 540, { scaleFactor: 2 })],
      answers: [[597, 336], [344, 194]] },
    { what: 'two monitors of one model: one id between them, told apart by their places',
      outputs: [x11(78, 0, 0, 1920, 1080), x11(79, 1920, 0, 1920, 1080)],
      displays: [display(edidA, 1920, 0, 1920, 1080), display(edidA, 0, 0, 1920, 1080)],
      answers: [[597, 336], [344, 194]] },
    { what: 'X11 without an EDID: the XID',
      outputs: [x11(78, 0, 0, 1920, 1080)],
      displays: [display(78, 0, 0, 1920, 1080)],
      answers: [[344, 194]] },
    { what: 'X11-mode on Xwayland: one number for both servers, the place decides',
      outputs: [wl(33, 800, 0, 1024, 768), x11(33, 0, 0, 800, 600)],
      displays: [display(33, 0, 0, 800, 600)],
      answers: [[527, 296]] },
    { what: 'both servers\' outputs lie there and give different answers',
      outputs: [wl(33, 0, 0, 800, 600), x11(33, 0, 0, 800, 600)],
      displays: [display(33, 0, 0, 800, 600)],
      answers: [null] },
    { what: 'an id that names an output lying elsewhere is another display',
      outputs: [wl(12, 1280, 0, 1280, 800), x11(78, 0, 0, 1280, 800)],
      displays: [display(12, 0, 0, 1280, 800)],
      answers: [null] },
    { what: 'mirrored outputs that give different answers',
      outputs: [x11(78, 0, 0, 1920, 1080), x11(79, 0, 0, 1920, 1080)],
      displays: [display(edidA, 0, 0, 1920, 1080)],
      answers: [null] },
    { what: 'no output there, or of that size',
      outputs: [x11(78, 0, 0, 1920, 1080)],
      displays: [display(edidA, 1920, 0, 1920, 1080), display(edidB, 0, 0, 1280, 1024),
                 display(99, 5000, 0, 10, 10)],
      answers: [null, null, null] },
    { what: 'the probe declines', outputs: [x11(80, 0, 0, 1920, 1080)],
      displays: [display(80, 0, 0, 1920, 1080)], answers: [null] },
    { what: 'no display', outputs: [x11(78, 0, 0, 1920, 1080)], displays: [], answers: [] },
  ];
  const displaySize = probe(sizes);
  for (const c of cases) {
    const answers = await displaySizes(c.displays, { displayList: list(c.outputs), displaySize, env });
    assert.deepEqual(answers, c.answers, c.what);
  }
});

test('without a display server every display is null', async () => {
  const answers = await displaySizes([display(12, 0, 0, 1, 1), display(78, 0, 0, 1, 1)],
    { displayList: list('', 1), displaySize: probe(sizes), env });
  assert.deepEqual(answers, [null, null]);
});

test('a helper that cannot start, runs past the limit or answers nonsense is HelperFailed', async () => {
  const displays = [display(12, 0, 0, 1280, 800)];
  const good = { displayList: list([wl(12, 0, 0, 1280, 800)]), displaySize: probe(sizes), env };
  for (const [what, options] of [
    ['no list', { ...good, displayList: '/nonexistent/ostrel-display-list' }],
    ['a list that hangs', { ...good, displayList: script('exec sleep 30'), timeoutMs: 300 }],
    ['a list that is not JSON', { ...good, displayList: list('[{"server":') }],
    ['a list of something else', { ...good, displayList: list('[{"server":"x11","id":"78"}]') }],
    ['a list with another status', { ...good, displayList: list('[]', 2) }],
    ['no probe', { ...good, displaySize: '/nonexistent/ostrel-display-size' }],
    ['a probe that says nonsense', { ...good, displaySize: script('echo 1 2') }],
    ['a probe killed', { ...good, displaySize: script('kill -9 $$') }],
  ]) {
    const start = Date.now();
    await assert.rejects(displaySizes(displays, options), HelperFailed, what);
    assert.ok(Date.now() - start < 5000, what);
  }
});

test('displaySize gives the probe one server\'s variables, or both without a server', async () => {
  const seen = join(work, 'seen');
  const recorder = script(`env | grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' | sort > ${seen}\nprintf '1.000 2.000\\n'`);
  const read = () => readFileSync(seen, 'utf8').trim().split('\n');
  assert.deepEqual(await displaySize(7, { displaySize: recorder, env, server: 'x11' }), [1, 2]);
  assert.deepEqual(read(), ['DISPLAY=:0', 'HOME=/home/u', 'XAUTHORITY=/run/user/1000/xauth']);
  await displaySize(7, { displaySize: recorder, env, server: 'wayland' });
  assert.deepEqual(read(), ['WAYLAND_DISPLAY=wayland-0', 'XDG_RUNTIME_DIR=/run/user/1000']);
  await displaySize(7, { displaySize: recorder, env });
  assert.deepEqual(read(), ['DISPLAY=:0', 'HOME=/home/u', 'WAYLAND_DISPLAY=wayland-0',
                            'XAUTHORITY=/run/user/1000/xauth', 'XDG_RUNTIME_DIR=/run/user/1000']);
  await assert.rejects(displaySize(7, { displaySize: recorder, env, server: 'mir' }), TypeError);
});
