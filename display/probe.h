// The display-size probe: one display identifier in, its physical size in
// millimetres out, unless that size is missing, invalid or only the
// 72-dots-per-inch estimate of its pixel extent.
#pragma once

#include <cstdio>

#include "display/display_services.h"

namespace ostrel {

// Runs the probe on the command line `argv` (`argc` words, the program's name
// first): prints "W H\n" with three decimals each to `out` and returns 0, or
// prints nothing and returns 1. `out` is written once and its failure is not
// looked at.
int probe(int argc, const char* const argv[], DisplayServices& displays, std::FILE* out);

// probe() as the process (display_process.h): the line on standard output,
// whole, after the last answer, or nothing; any failure of the display
// services that is raised rather than answered ends in status 1.
int probeProcess(int argc, const char* const argv[], DisplayServices& displays) noexcept;

}  // namespace ostrel
