#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/io.h"
#include "common/process_start.h"

namespace ostrel {
namespace {

// A pipe, both ends closed on exec.
struct Pipe {
  Descriptor read, write;
};

std::optional<Pipe> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Descriptor(ends[0]), Descriptor(ends[1])};
}

// The threads of this process, as the kernel counts them; none when /proc
// cannot tell (not mounted, or a count below one, which only an emulator's
// /proc gives: qemu-user's writes 0 there), which is taken as one: these
// programs start none.
std::optional<long> threadCount() {
  const Descriptor stat(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;
  char text[1024];
  ssize_t n;
  while ((n = ::read(stat.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // After the command's name, in parentheses that it may itself hold, the
  // state is field 3 and the thread count field 20.
  const char* p = std::strrchr(text, ')');
  for (int field = 2; p && field < 20; ++field) p = std::strchr(p + 1, ' ');
  if (!p) return std::nullopt;
  const long count = std::strtol(p + 1, nullptr, 10);
  if (count < 1) return std::nullopt;
  return count;
}

// Closes every descriptor from `from` up to `to` (both included); none when
// `from` > `to`.
void closeRange(int from, int to) {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  // A kernel older than 5.9: one by one, up to the limit of descriptors.
  const long limit = std::min<long>(to, ::sysconf(_SC_OPEN_MAX));
  for (long fd = from; fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

// In a forked child: `fds` (renumbered in place, above the standard
// streams where one was a standard stream) and /dev/null as the standard
// streams, and no other descriptor, so that the child holds nothing of
// this process's while it lives (a host's pipe least of all).
void keepOnly(std::vector<int>& fds) {
  for (int& fd : fds)
    if (fd >= 0 && fd <= STDERR_FILENO) {
      fd = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
      if (fd < 0) ::_exit(1);
    }
  if (!pointAtNull({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})) ::_exit(1);
  std::vector<int> sorted;
  for (const int fd : fds)
    if (fd >= 0) sorted.push_back(fd);
  std::sort(sorted.begin(), sorted.end());
  int next = STDERR_FILENO + 1;
  for (const int fd : sorted) {
    closeRange(next, fd - 1);
    next = std::max(next, fd + 1);
  }
  closeRange(next, ~0U >> 1);
}

// In a forked child: every signal at its default action and none blocked,
// as a program that a host starts would have them, whatever this process
// had set for itself or was handed (a host that ignores SIGPIPE, as Node's
// libuv does, or blocks signals). The numbers that cannot be changed
// (SIGKILL, SIGSTOP, those the C library keeps) refuse, and stay as they are.
void defaultSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Waits until process `pid` (a child of this one) has ended, or `until`;
// whether it has ended or cannot be waited for (waitpid then says why).
bool awaitExit(pid_t pid, Clock::time_point until) {
  // By its number: glibc's own wrapper is newer than some C libraries this
  // builds with, and its header lacks C linkage in some.
  const Descriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (process) return awaitReady(process.get(), POLLIN, until) != Readiness::deadline;
  // No pidfd (a kernel older than 5.3), or the process is gone already.
  if (errno == ESRCH) return true;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      // Interrupted, it is asked again; any other failure waitpid reports.
      if (errno != EINTR) return true;
      if (millisecondsLeft(until) == 0) return false;
      continue;
    }
    if (info.si_pid == pid) return true;
    if (millisecondsLeft(until) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::optional<Child> Child::fork(std::size_t outputs, std::span<const int> keep, const Body& body) {
  if (threadCount().value_or(1) != 1) return std::nullopt;
  std::vector<Pipe> pipes;
  for (std::size_t i = 0; i < outputs; ++i) {
    auto pipe = makePipe();
    if (!pipe) return std::nullopt;
    pipes.push_back(std::move(*pipe));
  }
  // What the child keeps, in the order that its body gets them.
  std::vector<int> fds;
  fds.reserve(outputs + keep.size());
  for (const Pipe& pipe : pipes) fds.push_back(pipe.write.get());
  fds.insert(fds.end(), keep.begin(), keep.end());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Never outlives this process, however it ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // The child ends in _exit: no destructor closes what keepOnly closed.
    keepOnly(fds);
    defaultSignals();
    int status = 1;
    try {
      status = body(std::span(fds).first(outputs), std::span(fds).subspan(outputs));
    } catch (...) {
    }
    ::_exit(status);
  }
  Child child;
  child.pid_ = pid;
  for (Pipe& pipe : pipes) child.pipes_.push_back(std::move(pipe.read));
  child.outputs_.resize(outputs);
  return child;
}

std::optional<Child> Child::spawn(const std::string& path, std::string_view input,
                                  Clock::time_point deadline) {
  auto in = makePipe(), out = makePipe(), err = makePipe();
  if (!in || !out || !err) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  // What this process has open without close-on-exec (a descriptor that
  // its own host passed down) is not the program's.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Every signal at its default action and none blocked, as the program
  // would have them from a host that set none of its own.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::nullopt;
  Child child;
  child.pid_ = pid;
  child.pipes_.push_back(std::move(out->read));
  child.pipes_.push_back(std::move(err->read));
  child.outputs_.resize(2);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  // A child that reads nothing holds the write up to the deadline at most.
  ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  child.inputWritten_ = writeAll(in->write.get(), input, deadline);
  return child;
}

namespace {

// One read of `pipe` that poll found ready, into `output`.
Child::Read readReady(Descriptor& pipe, Child::Output& output) {
  char buffer[4096];
  const ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
  if (n > 0) {
    if (output.text.size() + static_cast<std::size_t>(n) > Child::kOutputLimit) {
      output.overflowed = true;
      pipe.reset();
      return Child::Read::failed;
    }
    output.text.append(buffer, static_cast<std::size_t>(n));
    return Child::Read::data;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Child::Read::data;
  output.ended = n == 0;
  pipe.reset();
  return n == 0 ? Child::Read::end : Child::Read::failed;
}

}  // namespace

void Child::readUntil(std::span<Child> children, Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Child*, std::size_t>> owners;
    for (Child& child : children)
      for (std::size_t i = 0; i < child.pipes_.size(); ++i)
        if (child.pipes_[i]) {
          fds.push_back({.fd = child.pipes_[i].get(), .events = POLLIN, .revents = 0});
          owners.emplace_back(&child, i);
        }
    if (fds.empty()) return;
    const int left = millisecondsLeft(deadline);
    if (left == 0) return;
    if (::poll(fds.data(), fds.size(), left) < 0 && errno != EINTR) return;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto [child, i] = owners[k];
      readReady(child->pipes_[i], child->outputs_[i]);
    }
  }
}

Child::Read Child::read(std::size_t i, Clock::time_point deadline) {
  Descriptor& pipe = pipes_.at(i);
  if (!pipe) return outputs_[i].ended ? Read::end : Read::failed;
  switch (awaitReady(pipe.get(), POLLIN, deadline)) {
    case Readiness::ready:
      return readReady(pipe, outputs_[i]);
    case Readiness::deadline:
      return Read::deadline;
    case Readiness::failed:
      break;
  }
  return Read::failed;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pipes_(std::move(other.pipes_)),
      outputs_(std::move(other.outputs_)),
      inputWritten_(other.inputWritten_),
      end_(other.end_) {}

bool Child::ended() const {
  for (const Output& output : outputs_)
    if (!output.ended) return false;
  return true;
}

Child::End Child::finish(Clock::time_point deadline) {
  if (end_) return *end_;
  pipes_.clear();
  if (pid_ < 0) return *(end_ = End{});
  const Clock::time_point grace = Clock::now() + kReapGrace;
  Clock::time_point until = grace;
  if (ended())
    until = std::max(deadline, grace);
  else
    ::kill(pid_, SIGKILL);
  if (!awaitExit(pid_, until)) {
    abandon();
    return *(end_ = End{.how = End::How::late});
  }
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped == 0) {
    abandon();
    return *(end_ = End{.how = End::How::late});
  }
  pid_ = -1;
  if (reaped < 0) return *(end_ = End{.how = End::How::unknown});
  if (WIFEXITED(status)) return *(end_ = End{.how = End::How::exited, .code = WEXITSTATUS(status)});
  if (WIFSIGNALED(status))
    return *(end_ = End{.how = End::How::signalled, .code = WTERMSIG(status)});
  return *(end_ = End{.how = End::How::unknown});
}

void Child::abandon() noexcept {
  pipes_.clear();
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  // Reaped now if the kernel let it go at once; otherwise it stays for
  // whoever inherits it.
  ::waitpid(pid_, nullptr, WNOHANG);
  pid_ = -1;
  if (!end_) end_ = End{.how = End::How::late};
}

Child::~Child() {
  if (pid_ >= 0) abandon();
}

}  // namespace ostrel
