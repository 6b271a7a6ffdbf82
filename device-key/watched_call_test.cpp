#include "device-key/watched_call.h"
#include "testing/time_bounds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Failure = WatchedCall::Failure;

void report(int watch, std::chrono::milliseconds limit) {
  const auto value = static_cast<std::uint32_t>(limit.count());
  ASSERT_EQ(::write(watch, &value, sizeof value), static_cast<ssize_t>(sizeof value));
}

// The descriptors that the calling process has open above its standard
// streams, by number, among the first 1024.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  return fds;
}

struct Pair {
  std::uint64_t first = 0, second = 0;
};

TEST(WatchedCall, AnswersTheStatusAndTheResultOfTheCall) {
  Pair result;
  const WatchedCall watched = callWatched(
      result, Descriptor(),
      [](int watch, int kept, Pair& out) {
        report(watch, 1000ms);
        out = {42, 43};
        return kept == -1 ? 7 : 8;
      },
      1000ms);
  EXPECT_EQ(watched.failure, Failure::none);
  EXPECT_EQ(watched.status, 7);
  EXPECT_EQ(result.first, 42u);
  EXPECT_EQ(result.second, 43u);
}

// A first limit as long as a duration can hold is a long wait, not one that
// wraps round into the past and times out at once.
TEST(WatchedCall, TheLongestFirstLimitIsALongWait) {
  char result = 'x';
  const WatchedCall watched = callWatched(
      result, Descriptor(),
      [](int, int, char& out) {
        out = 'y';
        return 3;
      },
      std::chrono::milliseconds::max());
  EXPECT_EQ(watched.failure, Failure::none);
  EXPECT_EQ(watched.status, 3);
  EXPECT_EQ(result, 'y');
}

// The child holds its standard streams on /dev/null, the kept descriptor and
// the watch, and nothing else: nothing of the host's stays open while the
// kernel may keep the child. This process lets go of the kept one at once.
TEST(WatchedCall, TheChildHoldsOnlyWhatItIsGiven) {
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(other, 0);
  struct Seen {
    int fds[8];
    int watch, kept;
  } seen{};
  const WatchedCall watched =
      callWatched(seen, Descriptor(kept), [&](int watch, int held, Seen& out) {
        std::vector<int> fds = openDescriptors();
        if (fds.size() > 8) return 1;
        fds.resize(8, -1);
        std::copy(fds.begin(), fds.end(), out.fds);
        out.watch = watch;
        out.kept = held;
        return 0;
      });
  ASSERT_EQ(watched.failure, Failure::none);
  std::vector<int> inChild(std::begin(seen.fds), std::end(seen.fds));
  std::erase(inChild, -1);
  // The watch, the kept descriptor, and the pipe whose end tells the child
  // that this process has let go of its copy.
  ASSERT_EQ(inChild.size(), 3u);
  EXPECT_NE(std::find(inChild.begin(), inChild.end(), seen.watch), inChild.end());
  EXPECT_NE(std::find(inChild.begin(), inChild.end(), seen.kept), inChild.end());
  EXPECT_EQ(std::find(inChild.begin(), inChild.end(), other), inChild.end());
  EXPECT_EQ(seen.kept, kept);             // not a standard stream: left where it was
  EXPECT_EQ(::fcntl(kept, F_GETFD), -1);  // closed here
  ::close(other);
}

// A deadline that passes ends the wait then, whatever the child does, and
// without waiting for it; each report replaces the deadline before it.
TEST(WatchedCall, APassedDeadlineEndsTheWaitWithoutTheChild) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;
    std::vector<std::chrono::milliseconds> reports;  // 100 ms apart
    std::chrono::milliseconds expected;              // the deadline, from the start
  };
  for (const Case& c :
       {Case{"no report", 300ms, {}, 300ms}, Case{"a longer deadline", 200ms, {700ms}, 700ms},
        Case{"a shorter deadline", 2000ms, {200ms}, 200ms},
        Case{"the last of several", 200ms, {200ms, 200ms, 400ms}, 600ms}}) {
    SCOPED_TRACE(c.name);
    char result = 'x';
    const auto start = Clock::now();
    const WatchedCall watched = callWatched(
        result, Descriptor(),
        [&](int watch, int, char& out) {
          for (const auto limit : c.reports) {
            report(watch, limit);
            std::this_thread::sleep_for(100ms);
          }
          out = 'y';
          // As a child that the kernel holds: it never returns in time.
          ::sigset_t all;
          ::sigfillset(&all);
          ::sigprocmask(SIG_BLOCK, &all, nullptr);
          std::this_thread::sleep_for(30s);
          return 0;
        },
        c.first);
    const auto took = Clock::now() - start;
    EXPECT_EQ(watched.failure, Failure::timedOut);
    EXPECT_EQ(result, 'x');
    EXPECT_GE(took, c.expected);
    EXPECT_LT(took, c.expected + harness::kWakeRoom);
  }
}

// A child that ends without returning (it crashed, say) is a failure, not
// a status, and not a TPM that did not answer.
TEST(WatchedCall, AChildThatEndsWithoutReturningFails) {
  for (const int how : {0, SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(how);
    char result = 0;
    const WatchedCall watched = callWatched(
        result, Descriptor(),
        [how](int, int, char&) -> int {
          if (how == 0) ::_exit(0);
          ::signal(how, SIG_DFL);
          ::raise(how);
          return 0;
        },
        1000ms);
    EXPECT_EQ(watched.failure, Failure::noAnswer);
  }
}

// The result is this process's as soon as the call returns, while the
// child is still letting the kept descriptor go: here a socket whose close
// lingers over data that its peer does not read, as the kernel's close of
// its TPM device waits behind other clients' commands. The child's close is
// the last, even when the call is over before this process has closed its
// own copy (on one core, say): this process never waits in that close.
TEST(WatchedCall, TheResultComesBeforeTheKeptDescriptorIsLetGo) {
  const Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const Descriptor peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);
  const int small = 4096;
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::fcntl(client.get(), F_SETFL, O_NONBLOCK);
  const std::string chunk(65536, 'x');
  while (::send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  const linger lingering{.l_onoff = 1, .l_linger = 3};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering), 0);
  ::fcntl(client.get(), F_SETFL, 0);
  int result = 0;
  const auto start = Clock::now();
  const WatchedCall watched = callWatched(result, std::move(client), [](int, int, int& out) {
    out = 5;
    return 0;
  });
  EXPECT_EQ(watched.failure, Failure::none);
  EXPECT_EQ(result, 5);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(lingering.l_linger));
}

}  // namespace
}  // namespace ostrel
