#include "display-size/display_process.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace ostrel {
namespace {

// Ends the process, silent, when the display servers have taken too long;
// neither xcb nor libwayland's blocking calls take a time limit.
void setDeadline(int seconds) {
  struct sigaction action {};
  action.sa_handler = [](int) { ::_exit(1); };
  ::sigaction(SIGALRM, &action, nullptr);
  // A blocked signal is inherited across exec: the host's mask must not
  // keep the deadline from coming.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
  const itimerval limit{.it_interval = {0, 0}, .it_value = {seconds, 0}};
  ::setitimer(ITIMER_REAL, &limit, nullptr);
}

}  // namespace

bool writeAll(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int serveDisplayProcess(const std::function<int(std::string& answer)>& run) noexcept {
  setDeadline(kDisplayServerLimitSeconds);
  std::signal(SIGPIPE, SIG_IGN);
  // Whatever a library may want to say goes nowhere.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    if (null != STDERR_FILENO) {
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
  }
  int status = 1;
  std::string answer;
  try {
    status = run(answer);
  } catch (...) {
    status = 1;
  }
  // Every answer is in: the deadline goes before the one write.
  setDeadline(0);
  if (status == 0) writeAll(STDOUT_FILENO, answer);
  return status;
}

}  // namespace ostrel
