#include "common/process_start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ostrel {
namespace {

// Runs `body` in a forked process and answers its exit status; the body
// reports what it found by its status (0 for all right), since it cannot
// use the test's own streams.
template <class Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool isNull(int fd) {
  struct stat file {
  }, null{};
  return ::fstat(fd, &file) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(file.st_mode) &&
         file.st_rdev == null.st_rdev;
}

// A host may start a program with any of its standard streams closed: each
// becomes /dev/null, a stream that was open stays what it was, and the next
// file opened lands above them.
TEST(StartProcess, ClosedStandardStreamsBecomeDevNull) {
  const std::vector<std::vector<int>> cases{{0}, {1}, {2}, {0, 1}, {0, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const int status = inChild([&] {
      // A pipe on standard input where it stays open, to tell it apart.
      int ends[2];
      if (::pipe(ends) != 0 || ::dup2(ends[0], 0) < 0) return 10;
      ::close(ends[0]);
      ::close(ends[1]);
      for (const int fd : closed) ::close(fd);
      if (!startProcess()) return 11;
      for (const int fd : closed)
        if (!isNull(fd)) return 20 + fd;
      if (std::find(closed.begin(), closed.end(), 0) == closed.end() && isNull(0)) return 23;
      const int next = ::open("/dev/zero", O_RDONLY);
      if (next <= 2) return 30;
      const int apart = keepApart(1);
      if (apart <= 2 || ::fcntl(apart, F_GETFD) != FD_CLOEXEC) return 31;
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// Where the host ignores SIGCHLD, the kernel would reap every child at once
// and none's status could be read.
TEST(StartProcess, SigchldIsAtItsDefault) {
  EXPECT_EQ(inChild([] {
              ::signal(SIGCHLD, SIG_IGN);
              if (!startProcess()) return 1;
              struct sigaction now {};
              ::sigaction(SIGCHLD, nullptr, &now);
              if (now.sa_handler != SIG_DFL) return 2;
              const pid_t child = ::fork();
              if (child == 0) ::_exit(3);
              int status = 0;
              if (::waitpid(child, &status, 0) != child) return 4;
              return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 5;
            }),
            0);
}

TEST(PointAtNull, PointsEachAtDevNull) {
  EXPECT_EQ(inChild([] {
              int ends[2];
              if (::pipe(ends) != 0 || ::dup2(ends[0], 0) < 0) return 3;
              if (!pointAtNull({1, 2})) return 1;
              return isNull(1) && isNull(2) && !isNull(0) ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace ostrel
