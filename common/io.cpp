#include "common/io.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace ostrel {
namespace {

// SIGPIPE held back in this thread while it lives: a write to a pipe whose
// reader has gone fails with EPIPE, and the signal that comes with it is
// taken off before the mask is put back, so that it never ends the process.
// The same for SIGXFSZ: a write to a regular file past the size limit
// (RLIMIT_FSIZE) fails with EFBIG, and the signal that comes with it, whose
// default action is a core dump, is taken off too.
class WriteSignalsHeld {
 public:
  WriteSignalsHeld() {
    sigemptyset(&held_);
    sigaddset(&held_, SIGPIPE);
    sigaddset(&held_, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &held_, &before_);
  }
  ~WriteSignalsHeld() {
    if (failed_) {
      // Only what this thread's writes raised: a signal that was blocked
      // before stays pending, as it was.
      sigset_t raised = held_;
      for (const int signal : {SIGPIPE, SIGXFSZ})
        if (sigismember(&before_, signal)) sigdelset(&raised, signal);
      const timespec now{0, 0};
      while (::sigtimedwait(&raised, nullptr, &now) > 0) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  WriteSignalsHeld(const WriteSignalsHeld&) = delete;
  WriteSignalsHeld& operator=(const WriteSignalsHeld&) = delete;
  void failed() { failed_ = true; }

 private:
  sigset_t held_{}, before_{};
  bool failed_ = false;
};

// Keeps a blocking read within a deadline, for a descriptor that another
// process may share (a host's standard input): poll can find it readable
// and the other process take what there was before the read, which then
// blocks until more comes, or without end. Making the descriptor
// non-blocking would change it for every process that shares it. So, while
// this lives, a timer sends this thread a signal at the deadline and every
// 10 ms after it (one that came just before the read began is followed by
// another), whose handler does nothing and is installed without
// SA_RESTART: the read returns EINTR, and the caller sees the deadline.
// The signal is a real-time one of its own, unblocked meanwhile, so that
// neither a host's mask nor the display programs' SIGALRM stands in its way.
class ReadInterrupted {
 public:
  explicit ReadInterrupted(Clock::time_point deadline) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal(), &action, &handlerBefore_) != 0) return;
    handlerSet_ = true;
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, signal());
    if (::pthread_sigmask(SIG_UNBLOCK, &own, &maskBefore_) != 0) return;
    maskSet_ = true;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal();
    // Debian 12's glibc (2.36) gives the thread's member no name of its own.
    event._sigev_un._tid = ::gettid();
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    timerMade_ = true;
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const itimerspec when{
        .it_interval = {.tv_sec = 0, .tv_nsec = 10'000'000},
        .it_value = {.tv_sec = seconds.count(),
                     .tv_nsec = std::chrono::nanoseconds(since - seconds).count()}};
    armed_ = ::timer_settime(timer_, TIMER_ABSTIME, &when, nullptr) == 0;
  }
  ~ReadInterrupted() {
    // Once the timer is deleted no signal of it is left to come: one that
    // it raised is taken on the way out of timer_delete, by the handler.
    if (timerMade_) ::timer_delete(timer_);
    if (maskSet_) ::pthread_sigmask(SIG_SETMASK, &maskBefore_, nullptr);
    if (handlerSet_) ::sigaction(signal(), &handlerBefore_, nullptr);
  }
  ReadInterrupted(const ReadInterrupted&) = delete;
  ReadInterrupted& operator=(const ReadInterrupted&) = delete;
  // Whether the timer runs: without it, a read is bounded by nothing.
  bool armed() const { return armed_; }

 private:
  static int signal() { return SIGRTMIN; }
  struct sigaction handlerBefore_ {};
  sigset_t maskBefore_{};
  timer_t timer_{};
  // What was done, and so is undone.
  bool handlerSet_ = false;
  bool maskSet_ = false;
  bool timerMade_ = false;
  bool armed_ = false;
};

}  // namespace

Input readToEnd(int fd, std::size_t keep, std::optional<Clock::time_point> deadline) {
  Input input;
  // What is kept is read in place; what is past it, into a buffer on the
  // heap, made only when some comes: nothing large goes on the stack, which
  // a host may have limited.
  input.kept.resize(keep);
  std::size_t kept = 0;
  constexpr std::size_t kPast = 65536;
  std::unique_ptr<char[]> past;
  std::optional<ReadInterrupted> interrupted;
  if (deadline) {
    interrupted.emplace(*deadline);
    if (!interrupted->armed()) throw std::system_error(errno, std::generic_category(), "timer");
  }
  for (;;) {
    // With a deadline, each read waits for what is to come first, so that a
    // descriptor that is always ready is stopped by it too; and a read that
    // blocks all the same (another reader took what there was) is
    // interrupted at the deadline.
    if (deadline) {
      const Readiness readiness = awaitReady(fd, POLLIN, deadline);
      if (readiness == Readiness::deadline)
        throw std::system_error(ETIMEDOUT, std::generic_category(), "read");
      if (readiness == Readiness::failed)
        throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (kept == keep && !past) past = std::make_unique_for_overwrite<char[]>(kPast);
    char* const into = kept < keep ? input.kept.data() + kept : past.get();
    const ssize_t n = ::read(fd, into, kept < keep ? keep - kept : kPast);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          (deadline || awaitReady(fd, POLLIN, std::nullopt) == Readiness::ready))
        continue;
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) {
      input.kept.resize(kept);
      return input;
    }
    const auto count = static_cast<std::size_t>(n);
    input.size += count;
    if (kept < keep) kept += count;
  }
}

bool writeAll(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) noexcept {
  WriteSignalsHeld held;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (awaitReady(fd, POLLOUT, deadline) == Readiness::ready) continue;
      return false;
    }
    if (n < 0 && (errno == EPIPE || errno == EFBIG)) held.failed();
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
