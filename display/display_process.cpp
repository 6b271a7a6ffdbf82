#include "display/display_process.h"

#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include "common/io.h"
#include "common/process_start.h"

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

int serveDisplayProcess(const std::function<int(std::string& answer)>& run) noexcept {
  setDeadline(kDisplayServerLimitSeconds);
  // The display servers' libraries write to their sockets with write(2),
  // which a server that has gone answers with SIGPIPE: a closed connection
  // is an ordinary failure.
  std::signal(SIGPIPE, SIG_IGN);
  // The answer goes to the standard output that the host gave, kept apart
  // first: where that was closed there is none. Then a closed standard
  // stream is /dev/null, which nothing else can take, and whatever a
  // library may want to say goes nowhere.
  const int out = keepApart(STDOUT_FILENO);
  if (!startProcess() || !pointAtNull({STDOUT_FILENO, STDERR_FILENO})) return 1;
  int status = 1;
  std::string answer;
  try {
    status = run(answer);
  } catch (...) {
    status = 1;
  }
  // Every answer is in: the deadline goes before the one write.
  setDeadline(0);
  // Status 0 says that the whole answer is on standard output.
  if (status == 0 && !writeAll(out, answer, Clock::now() + kDisplayServerLimit)) status = 1;
  return status;
}

}  // namespace ostrel
