#include "check/helper_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "common/descriptor.h"
#include "common/io.h"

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

// A helper that answers without end is broken, not hung, and is let go
// long before the limit, having made the check no bigger than the limit of
// what it keeps.
TEST(HelperRun, AHelperThatAnswersWithoutEndIsBroken) {
  const HelperRun run = runHelper("/usr/bin/yes", "", 20s, nullptr);
  EXPECT_EQ(run.outcome, HelperRun::Outcome::broken);
  EXPECT_LT(run.took, 10s);
}

// A helper that neither reads, answers nor ends is killed at the limit, and
// the check says that it hung: with a request that fits in the pipe, and
// with one that does not, whose write waits for the helper until the limit
// and no longer. So is one that closes its streams and lingers, as a helper
// did while the kernel held its close of a stalled TPM's device.
TEST(HelperRun, AHelperThatDoesNotEndHungAtTheLimit) {
  for (const char* body : {"exec /bin/sleep 30", "exec </dev/null >&- 2>&-; exec /bin/sleep 4"}) {
    SCOPED_TRACE(body);
    char path[] = "/tmp/helper_run_test.XXXXXX";
    {
      const Descriptor file(::mkstemp(path));
      ASSERT_TRUE(file);
      ASSERT_TRUE(writeAll(file.get(), std::string("#!/bin/sh\n") + body + "\n"));
      ::fchmod(file.get(), 0700);
    }
    for (const std::size_t size : {std::size_t{20}, std::size_t{1} << 20}) {
      SCOPED_TRACE(size);
      const HelperRun run = runHelper(path, std::string(size, ' '), 300ms, nullptr);
      EXPECT_EQ(run.outcome, HelperRun::Outcome::hung);
      EXPECT_GE(run.took, 300ms);
      EXPECT_LT(run.took, 2000ms);  // the lingering helper sleeps 4 s
    }
    ::unlink(path);
  }
}

}  // namespace
}  // namespace ostrel::check
