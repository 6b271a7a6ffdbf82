// The process frame of the display programs (the probe and the list): the
// whole run within one limit, nothing on standard error, and the answer
// written whole after the last reply of a display server, or not at all.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ostrel {

// How long the display servers may take over the whole run: connecting, the
// set-up, every reply and round trip. It normally takes a few milliseconds.
inline constexpr int kDisplayServerLimitSeconds = 3;
inline constexpr std::chrono::seconds kDisplayServerLimit{kDisplayServerLimitSeconds};

// Runs `run`, which puts the answer into its argument and returns the
// status, as the process: standard error pointed at /dev/null, SIGPIPE
// ignored (a closed pipe is an ordinary failure), any exception status 1,
// and the run ended with status 1 and nothing written once
// kDisplayServerLimit has passed, even when the host started it with
// SIGALRM blocked. Status 0 only once the whole answer is written to
// standard output; an answer that cannot be written (on a non-blocking
// output: within kDisplayServerLimit more) is status 1.
int serveDisplayProcess(const std::function<int(std::string& answer)>& run) noexcept;

}  // namespace ostrel
