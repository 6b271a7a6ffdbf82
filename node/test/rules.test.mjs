// The matching rules on their own (matching.cjs), a case for each rule of
// Chromium's that they follow: Electron's displays as Chromium reports them,
// and the outputs of the display list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const { candidates, liesAt } = createRequire(import.meta.url)('../matching.cjs');

const display = (id, x, y, width, height, extra = {}) =>
  ({ id, bounds: { x, y, width, height }, scaleFactor: 1, ...extra });
const output = (server, id, x, y, width, height) => ({ server, id, x, y, width, height });

test('where a display lies, in each server\'s pixels', () => {
  const cases = [
    // Wayland: logical pixels, as Electron's bounds.
    [display(40, 1280, 0, 1280, 720, { scaleFactor: 2 }), output('wayland', 40, 1280, 0, 1280, 720), true],
    [display(40, 1280, 0, 1280, 720, { scaleFactor: 2 }), output('wayland', 40, 2560, 0, 2560, 1440), false],
    // X11: pixels at the native origin, the bounds times the scale.
    [display(7, 1280, 0, 1280, 720, { scaleFactor: 2, nativeOrigin: { x: 2560, y: 0 } }),
      output('x11', 7, 2560, 0, 2560, 1440), true],
    // Without a native origin, the bounds' origin times the scale.
    [display(7, 640, 0, 1280, 720, { scaleFactor: 2 }), output('x11', 7, 1280, 0, 2560, 1440), true],
    // A pixel of rounding either way, and no more.
    [display(7, 0, 0, 1366, 768, { scaleFactor: 1.25 }), output('x11', 7, 0, 0, 1707, 960), true],
    [display(7, 0, 0, 1366, 768), output('x11', 7, 0, 0, 1368, 768), false],
  ];
  for (const [d, o, expected] of cases) assert.equal(liesAt(d, o), expected, JSON.stringify([d, o]));
});

test('which outputs a display may be', () => {
  const outputs = [
    output('x11', 64, 0, 0, 1920, 1080),
    output('x11', 65, 1920, 0, 1920, 1080),
    output('wayland', 64, 0, 0, 1920, 1080),
  ];
  // An id names outputs of each server: those that lie where it does.
  assert.deepEqual(candidates(display(64, 0, 0, 1920, 1080), outputs), [outputs[0], outputs[2]]);
  // An id whose outputs all lie elsewhere names another display: none, even
  // where another output lies.
  assert.deepEqual(candidates(display(65, 0, 0, 1920, 1080), outputs), []);
  // An id that names no output (Chromium's own from an EDID): the place
  // alone decides, among the X server's outputs only.
  assert.deepEqual(candidates(display(2 ** 40 + 3, 1920, 0, 1920, 1080), outputs), [outputs[1]]);
  assert.deepEqual(candidates(display(2 ** 40 + 3, 0, 0, 1920, 1080), outputs), [outputs[0]]);
});
