'use strict';
// Which of the display list's outputs an Electron display is, by the rules
// of Chromium's display code, which decides the ids and the bounds that
// Electron reports: on its own, as those rules change with Chromium and not
// with the helpers.

// Whether output `o` lies where display `d` does: on Wayland in logical
// pixels, as Electron's bounds; on X11 in pixels, at the display's native
// origin (or its bounds times its scale factor without one). A pixel of
// rounding either way is allowed.
function liesAt(d, o) {
  const near = (a, b) => Math.abs(a - b) <= 1;
  const b = d.bounds;
  if (o.server === 'wayland')
    return near(o.x, b.x) && near(o.y, b.y) && near(o.width, b.width) && near(o.height, b.height);
  const scale = d.scaleFactor > 0 ? d.scaleFactor : 1;
  const origin = d.nativeOrigin ?? { x: Math.round(b.x * scale), y: Math.round(b.y * scale) };
  return near(o.x, origin.x) && near(o.y, origin.y) &&
         near(o.width, Math.round(b.width * scale)) && near(o.height, Math.round(b.height * scale));
}

// The outputs that display `d` may be: those of its id that lie where it
// does (on Wayland the id is the wl_output's registry name; on X11 without
// an EDID, the output's XID). An id that names outputs which all lie
// elsewhere names another display: none. An id that names no output (on
// X11 with an EDID Chromium makes its own, too large for an XID and
// rounded in a JavaScript number) leaves the place alone to decide, among
// the X server's outputs.
function candidates(d, outputs) {
  const named = outputs.filter((o) => o.id === d.id);
  if (named.length > 0) return named.filter((o) => liesAt(d, o));
  return outputs.filter((o) => o.server === 'x11' && liesAt(d, o));
}

const sameSize = (a, b) => a !== null && b !== null && a[0] === b[0] && a[1] === b[1];

module.exports = { candidates, liesAt, sameSize };
