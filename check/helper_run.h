// One run of the installed helper, as a host starts it, and what came of it.
#pragma once

#include <chrono>
#include <string>

namespace ostrel::check {

// One run of the installed helper, as a host starts it.
struct HelperRun {
  enum class Outcome {
    notRun,      // there was nothing to run
    answered,    // status 0 with an answer of the expected form
    noHardware,  // "create" or "enroll" answered {"secure":false}
    errorLine,   // status 1 with the error line
    hung,        // killed at the limit
    broken,      // anything else: could not start, another status, a malformed answer
  } outcome = Outcome::notRun;
  std::chrono::milliseconds took{0};
  bool verified = false;  // "sign": the signature verifies under the created key's point
};

// Runs `helper` as a host starts it: with an empty environment, the
// request on standard input, and killed at `limit` (common/child.h). Its
// standard output goes to `out` when that is given. This is the check
// command's own, not the tests' runner (testing/subprocess.h): a shipped
// program cannot use test support, and that one carries what only tests
// need (input in pieces, closed and broken streams, peak memory) and no
// limit.
HelperRun runHelper(const std::string& helper, const std::string& request,
                    std::chrono::milliseconds limit, std::string* out);

}  // namespace ostrel::check
