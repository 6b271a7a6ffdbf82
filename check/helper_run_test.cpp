#include "check/helper_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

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

// A helper that neither answers nor ends is killed at the limit, and the
// check says that it hung.
TEST(HelperRun, AHelperThatDoesNotEndHungAtTheLimit) {
  char path[] = "/tmp/helper_run_test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = "#!/bin/sh\nexec /bin/sleep 30\n";
  ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::fchmod(fd, 0700);
  ::close(fd);
  const HelperRun run = runHelper(path, R"({"action":"create"})", 300ms, nullptr);
  ::unlink(path);
  EXPECT_EQ(run.outcome, HelperRun::Outcome::hung);
  EXPECT_GE(run.took, 300ms);
  EXPECT_LT(run.took, 2000ms);
}

}  // namespace
}  // namespace ostrel::check
