#include "display/display_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>

#include "display/display_process.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// What the run keeps, of its limit, for merging and writing the answer once
// the servers' time is up.
constexpr std::chrono::milliseconds kKeptForTheAnswer{250};

// A server asked in a child process: the read end of the pipe that its
// answer comes through, and what has come.
struct Child {
  pid_t pid = -1;
  int fd = -1;
  std::string text{};
  bool ended = false;  // the answer came to its end
};

// In the child: asks `server` and writes its answer to `fd`; never returns.
[[noreturn]] void answer(const DisplayServer& server, int fd) {
  // Only the parent writes to standard output.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDOUT_FILENO);
  bool written = false;
  try {
    written = writeAll(fd, placementsJson(server.name, server.open()->activeDisplays()));
  } catch (...) {
  }
  ::_exit(written ? 0 : 1);
}

Child start(const DisplayServer& server) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Never outlives the list, however the list ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    ::close(fds[0]);
    answer(server, fds[1]);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  return {.pid = pid, .fd = fds[0]};
}

// Reads every child's answer until each has ended or `deadline` has passed.
void collect(std::vector<Child>& children, Clock::time_point deadline) {
  for (;;) {
    std::vector<pollfd> fds;
    for (const Child& child : children)
      if (child.fd >= 0) fds.push_back({.fd = child.fd, .events = POLLIN, .revents = 0});
    if (fds.empty()) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR) return;
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (Child& child : children) {
        if (child.fd != p.fd) continue;
        char buffer[4096];
        const ssize_t n = ::read(child.fd, buffer, sizeof buffer);
        if (n > 0) {
          child.text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          child.ended = n == 0;
          ::close(child.fd);
          child.fd = -1;
        }
      }
    }
  }
}

}  // namespace

std::string placementsJson(const std::string& server,
                           const std::vector<DisplayServices::Placement>& placements) {
  Json list = Json::array();
  for (const auto& p : placements) {
    Json o;
    o["server"] = server;
    o["id"] = p.id;
    if (p.name) o["name"] = *p.name;
    o["x"] = p.x;
    o["y"] = p.y;
    o["width"] = p.width;
    o["height"] = p.height;
    list.push_back(std::move(o));
  }
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> mergeAnswers(const std::vector<std::optional<std::string>>& answers) {
  Json merged = Json::array();
  bool answered = false;
  for (const auto& text : answers) {
    if (!text) continue;
    Json list = Json::parse(*text, nullptr, false);
    if (!list.is_array()) continue;
    answered = true;
    for (auto& o : list) merged.push_back(std::move(o));
  }
  if (!answered) return std::nullopt;
  return merged.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int listProcess(int argc, const std::vector<DisplayServer>& servers) noexcept {
  return serveDisplayProcess([&](std::string& out) {
    if (argc != 1) return 1;
    // One server is asked in this process: the run's own limit bounds it.
    if (servers.size() == 1) {
      const DisplayServer& server = servers.front();
      out = placementsJson(server.name, server.open()->activeDisplays());
      return 0;
    }
    const auto deadline = Clock::now() + kDisplayServerLimit - kKeptForTheAnswer;
    std::vector<Child> children;
    children.reserve(servers.size());
    for (const DisplayServer& server : servers) children.push_back(start(server));
    collect(children, deadline);
    std::vector<std::optional<std::string>> answers;
    answers.reserve(children.size());
    for (Child& child : children) {
      if (child.fd >= 0) ::close(child.fd);
      if (child.pid < 0) {
        answers.emplace_back();
        continue;
      }
      if (!child.ended) ::kill(child.pid, SIGKILL);
      int status = 0;
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      const bool answered = child.ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      answers.push_back(answered ? std::optional(std::move(child.text)) : std::nullopt);
    }
    const auto merged = mergeAnswers(answers);
    if (!merged) return 1;
    out = *merged;
    return 0;
  });
}

}  // namespace ostrel
