// The check command's report: plain lines for a person, or one JSON object
// for a support bundle.
#pragma once

#include <string>

#include "check/facts.h"
#include "check/verdict.h"

namespace ostrel::check {

// Lines, one fact each, the verdict last; `colour` marks the verdict.
std::string textReport(const Facts& facts, const Verdict& verdict, bool colour);

// One JSON object with the same facts (the manual page names its members).
std::string jsonReport(const Facts& facts, const Verdict& verdict);

}  // namespace ostrel::check
