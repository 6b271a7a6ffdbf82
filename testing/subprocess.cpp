#include "testing/subprocess.h"
#include "testing/target_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace ostrel::harness {
namespace {

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

using Clock = std::chrono::steady_clock;

// One started program: its pipes, the input still to write and what it has
// written so far. poll() on its three descriptors; serve() takes what they
// are ready for.
class Running {
 public:
  Running(const std::string& path, const ProcessOptions& options);
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool open() const { return writing() || out_.fds[0] >= 0 || err_.fds[0] >= 0; }
  // Fills `fds` (three) and answers whether the next piece of input is
  // still being held back, when the wait must be short.
  bool poll(pollfd* fds) const;
  void serve(const pollfd* fds);
  // Waits for the program's end.
  ProcessResult finish();

 private:
  bool holdingInput() const { return options_.piece != 0 && Clock::now() < nextPieceAt_; }
  bool writing() const { return in_.fds[1] >= 0 && written_ < total_; }
  // All of the input has gone: its end is closed, unless it is held open.
  void inputDone() {
    if (options_.in != Stream::heldOpen) in_.close(1);
  }

  const ProcessOptions& options_;
  Pipe in_, out_, err_;
  pid_t pid_ = 0;
  ProcessResult result_;
  std::uint64_t written_ = 0;
  std::uint64_t total_;
  std::size_t offset_ = 0;  // within options_.input
  Clock::time_point nextPieceAt_ = Clock::now();
};

Running::Running(const std::string& path, const ProcessOptions& options)
    : options_(options), total_(options.input.size() * options.repeat) {
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "spawn actions");
  const auto place = [&](Stream how, int pipeEnd, int target) {
    if (how == Stream::closed)
      check(posix_spawn_file_actions_addclose(&actions, target), "addclose");
    else
      check(posix_spawn_file_actions_adddup2(&actions, pipeEnd, target), "adddup2");
  };
  place(options.in, in_.fds[0], 0);
  place(options.out, out_.fds[1], 1);
  place(Stream::pipe, err_.fds[1], 2);
  // The standard streams and nothing else, as a host hands a helper: not
  // a descriptor that this process inherited open on exec (from ctest).
  check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "addclosefrom");
  if (options.workingDirectory)
    check(posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str()),
          "addchdir");
  // Every signal at its default action and none blocked, whatever this
  // process has set for itself.
  posix_spawnattr_t attributes;
  check(posix_spawnattr_init(&attributes), "spawn attributes");
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check(posix_spawnattr_setsigdefault(&attributes, &all), "setsigdefault");
  check(posix_spawnattr_setsigmask(&attributes, &none), "setsigmask");
  check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
        "setflags");

  // A broken pipe is broken before the program starts: one closed after the
  // spawn would let a quick program write into it first.
  if (options.out == Stream::brokenPipe) out_.close(0);

  std::vector<std::string> argv = targetCommand(path, options.args);
  std::vector<std::string> env = options.env ? *options.env : environmentWith({});
  auto argvp = pointers(argv);
  auto envp = pointers(env);
  const int spawned =
      posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  check(spawned, "posix_spawn");
  in_.close(0);
  out_.close(1);
  err_.close(1);
  if (options.in != Stream::pipe && options.in != Stream::heldOpen) in_.close(1);
  // Never block on a full pipe while the program may be waiting for its
  // output to be read.
  if (in_.fds[1] >= 0) ::fcntl(in_.fds[1], F_SETFL, O_NONBLOCK);
  if (total_ == 0) inputDone();
}

bool Running::poll(pollfd* fds) const {
  const bool holding = holdingInput();
  fds[0] = {holding || !writing() ? -1 : in_.fds[1], POLLOUT, 0};
  fds[1] = {out_.fds[0], POLLIN, 0};
  fds[2] = {err_.fds[0], POLLIN, 0};
  return holding;
}

void Running::serve(const pollfd* fds) {
  if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
    std::size_t length = options_.input.size() - offset_;
    if (options_.piece != 0) length = std::min(length, options_.piece);
    const ssize_t n = ::write(in_.fds[1], options_.input.data() + offset_, length);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      result_.inputAccepted = false;
      in_.close(1);
    } else if (n > 0) {
      written_ += static_cast<std::uint64_t>(n);
      offset_ = (offset_ + static_cast<std::size_t>(n)) % options_.input.size();
      if (written_ == total_) inputDone();
      if (options_.piece != 0) nextPieceAt_ = Clock::now() + options_.pause;
    }
  }
  char buffer[65536];
  for (int i = 1; i < 3; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    Pipe& pipe = i == 1 ? out_ : err_;
    const ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
    if (n > 0)
      (i == 1 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      pipe.close(0);
  }
}

ProcessResult Running::finish() {
  in_.close(1);
  int status = 0;
  rusage usage{};
  while (::wait4(pid_, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
  result_.maxRssKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) result_.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return std::move(result_);
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& c : changes) replaced |= c.starts_with(name);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

namespace {

// Runs the program once for each of `each`, which the caller keeps alive
// (so that one run's options, input included, are not copied).
std::vector<ProcessResult> runAll(const std::string& path,
                                  const std::vector<const ProcessOptions*>& each) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Running>> running;
  running.reserve(each.size());
  for (const auto* options : each) running.push_back(std::make_unique<Running>(path, *options));

  std::vector<pollfd> fds(3 * running.size());
  for (;;) {
    bool open = false, holding = false;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i]->open()) {
        open = true;
        holding |= running[i]->poll(&fds[3 * i]);
      } else {
        std::fill_n(&fds[3 * i], 3, pollfd{-1, 0, 0});
      }
    }
    if (!open) break;
    if (::poll(fds.data(), fds.size(), holding ? 5 : -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (std::size_t i = 0; i < running.size(); ++i)
      if (running[i]->open()) running[i]->serve(&fds[3 * i]);
  }

  std::vector<ProcessResult> results;
  results.reserve(running.size());
  for (auto& r : running) results.push_back(r->finish());
  return results;
}

}  // namespace

std::vector<ProcessResult> runProcesses(const std::string& path,
                                        const std::vector<ProcessOptions>& each) {
  std::vector<const ProcessOptions*> options;
  options.reserve(each.size());
  for (const auto& o : each) options.push_back(&o);
  return runAll(path, options);
}

ProcessResult runProcess(const std::string& path, const ProcessOptions& options) {
  return std::move(runAll(path, {&options}).front());
}

}  // namespace ostrel::harness
