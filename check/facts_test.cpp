#include "check/facts.h"

#include <gtest/gtest.h>

#include <csignal>

namespace ostrel::check {
namespace {

using namespace std::chrono_literals;

// A helper that ends without reading its request is a broken helper, and
// the check goes on to say so: the pipe it leaves does not end the check.
TEST(HelperRun, AHelperThatEndsWithoutReadingIsBrokenNotTheEnd) {
  std::signal(SIGPIPE, SIG_DFL);
  // More than a pipe holds, so that the write waits until the helper ends.
  const HelperRun run = runHelper("/bin/true", std::string(1 << 20, ' '), 5s, nullptr);
  EXPECT_EQ(run.outcome, HelperRun::Outcome::broken);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace ostrel::check
