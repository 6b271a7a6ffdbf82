// The display-size probe: one display identifier in, its physical size in
// millimetres out, unless that size is missing, invalid or only the
// 72-dots-per-inch estimate of its pixel extent.
#pragma once

#include <cstdio>

#include "display-size/display_services.h"

namespace ostrel {

// Runs the probe on the command line `argv` (`argc` words, the program's name
// first): prints "W H\n" with three decimals each to `out` and returns 0, or
// prints nothing and returns 1. `out` is written once and its failure is not
// looked at.
int probe(int argc, const char* const argv[], DisplayServices& displays, std::FILE* out);

// How long the display server may take over the whole run: connecting, the
// set-up, every reply and round trip. It normally takes a few milliseconds.
inline constexpr int kDisplayServerLimitSeconds = 3;

// probe() as the process: on standard output, with standard error pointed
// at /dev/null, SIGPIPE ignored (a closed pipe loses the line, not the
// status), and any failure of the display services that is raised rather
// than answered ending in status 1. A display server that has not answered
// within kDisplayServerLimitSeconds ends the run with status 1 and nothing
// written: the line is written whole, after the last answer, or not at all.
int probeProcess(int argc, const char* const argv[], DisplayServices& displays) noexcept;

}  // namespace ostrel
