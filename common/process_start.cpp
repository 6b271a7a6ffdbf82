#include "common/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace ostrel {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

}  // namespace

bool startProcess() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (isOpen(fd)) continue;
    // The lowest free number is this one, as every lower one is open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null != fd) {
      if (null >= 0) ::close(null);
      return false;
    }
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGCHLD, &action, nullptr) == 0;
}

int keepApart(int fd) noexcept { return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); }

bool pointAtNull(std::initializer_list<int> fds) noexcept {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool all = true;
  for (const int fd : fds)
    if (fd != null && ::dup2(null, fd) < 0) all = false;
  // dup2 leaves the copies open on exec, as standard streams are; the
  // original goes unless it is one of them.
  bool kept = false;
  for (const int fd : fds) kept |= fd == null;
  if (!kept)
    ::close(null);
  else
    ::fcntl(null, F_SETFD, 0);
  return all;
}

}  // namespace ostrel
