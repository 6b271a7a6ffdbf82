// The check command's verdict from its facts: whether hardware keys are
// available to this user, and if not, why and what to do.
#pragma once

#include <string>

#include "check/facts.h"

namespace ostrel::check {

struct Verdict {
  bool available = false;
  std::string reason{};  // one short phrase; for an available verdict, any caveat
  std::string fix{};     // what to do; empty when available
};

Verdict decide(const Facts& facts);

}  // namespace ostrel::check
