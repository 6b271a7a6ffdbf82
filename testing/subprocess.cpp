#include "testing/subprocess.h"
#include "testing/target_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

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

ProcessResult runProcess(const std::string& path, const ProcessOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  check(posix_spawn_file_actions_init(&actions), "spawn actions");
  const auto place = [&](Stream how, int pipeEnd, int target) {
    if (how == Stream::closed)
      check(posix_spawn_file_actions_addclose(&actions, target), "addclose");
    else
      check(posix_spawn_file_actions_adddup2(&actions, pipeEnd, target), "adddup2");
  };
  place(options.in, in.fds[0], 0);
  place(options.out, out.fds[1], 1);
  place(Stream::pipe, err.fds[1], 2);
  if (options.workingDirectory)
    check(posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str()),
          "addchdir");

  std::vector<std::string> argv = targetCommand(path, options.args);
  std::vector<std::string> env = options.env ? *options.env : environmentWith({});
  auto argvp = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  check(spawned, "posix_spawn");
  in.close(0);
  out.close(1);
  err.close(1);
  if (options.out == Stream::brokenPipe) out.close(0);
  if (options.in != Stream::pipe) in.close(1);
  // Never block on a full pipe while the program may be waiting for its
  // output to be read.
  if (in.fds[1] >= 0) ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::uint64_t written = 0;
  const std::uint64_t total = options.input.size() * options.repeat;
  std::size_t offset = 0;  // within options.input
  if (total == 0) in.close(1);
  auto nextPieceAt = std::chrono::steady_clock::now();
  char buffer[65536];
  while (in.fds[1] >= 0 || out.fds[0] >= 0 || err.fds[0] >= 0) {
    const bool waiting = options.piece != 0 && std::chrono::steady_clock::now() < nextPieceAt;
    pollfd fds[3] = {
        {waiting ? -1 : in.fds[1], POLLOUT, 0}, {out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
    const int timeout = waiting ? 5 : -1;
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      std::size_t length = options.input.size() - offset;
      if (options.piece != 0) length = std::min(length, options.piece);
      const ssize_t n = ::write(in.fds[1], options.input.data() + offset, length);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        result.inputAccepted = false;
        in.close(1);
      } else if (n > 0) {
        written += static_cast<std::uint64_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % options.input.size();
        if (written == total) in.close(1);
        if (options.piece != 0) nextPieceAt = std::chrono::steady_clock::now() + options.pause;
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      Pipe& pipe = i == 1 ? out : err;
      const ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
      if (n > 0)
        (i == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        pipe.close(0);
    }
  }

  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "wait4");
  result.maxRssKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace ostrel::harness
