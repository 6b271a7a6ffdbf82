#include "common/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/io.h"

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

}  // namespace

std::optional<Child> Child::fork(std::size_t outputs,
                                 const std::function<int(std::span<const int>)>& body) {
  std::vector<Pipe> pipes;
  for (std::size_t i = 0; i < outputs; ++i) {
    auto pipe = makePipe();
    if (!pipe) return std::nullopt;
    pipes.push_back(std::move(*pipe));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Never outlives this process, however it ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    std::vector<int> ends;
    for (Pipe& pipe : pipes) {
      pipe.read.reset();
      ends.push_back(pipe.write.get());
    }
    int status = 1;
    try {
      status = body(ends);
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
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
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
      char buffer[4096];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        child->outputs_[i].text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        child->outputs_[i].ended = n == 0;
        child->pipes_[i].reset();
      }
    }
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pipes_(std::move(other.pipes_)),
      outputs_(std::move(other.outputs_)),
      inputWritten_(other.inputWritten_),
      status_(other.status_) {}

bool Child::ended() const {
  for (const Output& output : outputs_)
    if (!output.ended) return false;
  return true;
}

int Child::finish() {
  if (status_) return *status_;
  pipes_.clear();
  if (pid_ < 0) return *(status_ = 0);
  if (!ended()) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return *(status_ = status);
}

Child::~Child() {
  if (pid_ >= 0) finish();
}

}  // namespace ostrel
