// The built probe, run as the host application runs it, with no X server, or
// with a listening socket in place of one that records whether the probe
// connected.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "testing/subprocess.h"

namespace ostrel {
namespace {

using harness::runProcess;

const std::string kProgram = OSTREL_DISPLAY_SIZE;
const std::string kList = OSTREL_DISPLAY_LIST;

harness::ProcessResult probeOn(const std::string& display, std::vector<std::string> args) {
  return runProcess(kProgram,
                    {.args = std::move(args),
                     .env = harness::environmentWith({"DISPLAY=" + display, "WAYLAND_DISPLAY="})});
}

// A socket where X clients of display :N look first (Linux's abstract
// namespace), which counts the connections made and closes each at once.
class ListeningDisplay {
 public:
  explicit ListeningDisplay(int n) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(n);
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1) {
          const int client = ::accept(fd_, nullptr, nullptr);
          if (client >= 0) {
            ++connections_;
            ::close(client);
          }
        }
      }
    });
  }
  ~ListeningDisplay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  int connections() const { return connections_; }

 private:
  int fd_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(DisplaySizeProcess, RefusedArgumentsNeverReachTheDisplayServer) {
  ListeningDisplay display(941);
  ASSERT_TRUE(display.bound());
  const std::vector<std::vector<std::string>> refused = {
      {},      {"7", "8"}, {"0"},          {""},
      {" "},   {"-1"},     {"4294967296"}, {"99999999999999999999999"},
      {"7 "},  {"7\n"},    {"1.5"},        {"12ab"},
      {"0x1F"}};
  for (const auto& args : refused) {
    const auto r = probeOn(":941", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(display.connections(), 0);

  // An accepted identifier does connect, and a server that hangs up is no
  // display.
  const auto r = probeOn(":941", {"+0007"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(display.connections(), 1);
}

TEST(DisplaySizeProcess, NoDisplayServerIsStatusOneAndSilence) {
  for (const std::string display :
       {":942", "", "garbage", "/nonexistent/socket:0", "tcp/127.0.0.1:1"}) {
    SCOPED_TRACE(display);
    const auto r = probeOn(display, {"66"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// The list takes no argument, asks only the servers that the environment
// names, and fails, silent, when none answers.
TEST(DisplayListProcess, NoServerThatAnswersIsStatusOneAndSilence) {
  ListeningDisplay display(943);
  ASSERT_TRUE(display.bound());
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {{"x"}, {"DISPLAY=:943"}},
      {{""}, {"DISPLAY=:943"}},
      {{}, {}},
      {{}, {"DISPLAY="}},
      {{}, {"WAYLAND_DISPLAY=", "DISPLAY="}},
      {{}, {"DISPLAY=:944"}},
      {{}, {"WAYLAND_DISPLAY=/nonexistent/wayland-0", "DISPLAY=:944"}},
      {{}, {"WAYLAND_DISPLAY=/nonexistent/wayland-0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env) + testing::PrintToString(c.args));
    const auto r = runProcess(kList, {.args = c.args, .env = c.env});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  // With an argument the server is not even asked.
  EXPECT_EQ(display.connections(), 0);
  const auto r = runProcess(kList, {.env = std::vector<std::string>{"DISPLAY=:943"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(display.connections(), 1);
}

}  // namespace
}  // namespace ostrel
