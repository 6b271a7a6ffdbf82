'use strict';
// The package's deadlines are kept on performance.now(). A Node timer counts
// from the event loop's cached time, which lags that clock, so a timer set
// for what is left of a deadline can fire before it by that clock: it is
// armed again for what is then left, so that no limit ends early.

// Calls `expired` once performance.now() has reached `deadline`; the
// function returned cancels it.
function atDeadline(deadline, expired) {
  let timer;
  const arm = () => {
    timer = setTimeout(() => {
      if (performance.now() < deadline) arm();
      else expired();
    }, Math.max(0, Math.ceil(deadline - performance.now())));
  };
  arm();
  return () => clearTimeout(timer);
}

module.exports = { atDeadline };
