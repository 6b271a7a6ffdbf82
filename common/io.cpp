#include "common/io.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ostrel {
namespace {

// SIGPIPE held back in this thread while it lives: a write to a pipe whose
// reader has gone fails with EPIPE, and the signal that comes with it is
// taken off before the mask is put back, so that it never ends the process.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~PipeSignalHeld() {
    if (broken_ && !sigismember(&before_, SIGPIPE)) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  void broken() { broken_ = true; }

 private:
  sigset_t pipe_{}, before_{};
  bool broken_ = false;
};

}  // namespace

Input readToEnd(int fd, std::size_t keep, std::optional<Clock::time_point> deadline) {
  Input input;
  input.kept.reserve(keep);
  char buffer[65536];
  for (;;) {
    // With a deadline, each read waits for what is to come first, so that
    // no read blocks past it; and a descriptor that is always ready is
    // stopped by it too.
    if (deadline) {
      const Readiness readiness = awaitReady(fd, POLLIN, deadline);
      if (readiness == Readiness::deadline)
        throw std::system_error(ETIMEDOUT, std::generic_category(), "read");
      if (readiness == Readiness::failed)
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          (deadline || awaitReady(fd, POLLIN, std::nullopt) == Readiness::ready))
        continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) return input;
    const auto count = static_cast<std::size_t>(n);
    input.size += count;
    if (input.kept.size() < keep)
      input.kept.append(buffer, std::min(count, keep - input.kept.size()));
  }
}

bool writeAll(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) noexcept {
  PipeSignalHeld held;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (awaitReady(fd, POLLOUT, deadline) == Readiness::ready) continue;
      return false;
    }
    if (n < 0 && errno == EPIPE) held.broken();
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Readiness awaitReady(int fd, short events, std::optional<Clock::time_point> deadline) noexcept {
  for (;;) {
    const int limit = deadline ? millisecondsLeft(*deadline) : -1;
    if (limit == 0) return Readiness::deadline;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&p, 1, limit);
    if (ready > 0) return Readiness::ready;
    if (ready < 0 && errno != EINTR) return Readiness::failed;
    // Interrupted, or a wait of INT_MAX ms that ended before a later
    // deadline: what is left is waited for again.
  }
}

}  // namespace ostrel
