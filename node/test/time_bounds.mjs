// The room that a test which bounds a time gives beyond what the code
// promises, as testing/time_bounds.h names it for the C++ tests: what the
// code does not control and a loaded two-core machine stretches. A bound is
// the promise plus one of these, never a figure that a quiet machine
// happens to meet. Times are taken with performance.now(), the clock that
// the package's deadlines are kept on: a lower bound on that clock is the
// promise itself, with no room.

// A program timed from outside (from before its spawn to its end being
// read): the spawn, the loader, a sanitizer's start-up, and the scheduling
// of both processes.
export const outsideRoomMs = 3000;

// A wait inside the test's own process (a timer of the event loop, a
// promise settled): the scheduling of a woken process.
export const wakeRoomMs = 1000;
