#include "device-key/watched_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void report(int watch, std::chrono::milliseconds limit) {
  const auto value = static_cast<std::uint32_t>(limit.count());
  ASSERT_EQ(::write(watch, &value, sizeof value), static_cast<ssize_t>(sizeof value));
}

// The descriptors that the calling process has open, by number, among the
// first 1024.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) fds.push_back(fd);
  return fds;
}

TEST(WatchedCall, AnswersTheStatusAndTheResultOfTheCall) {
  std::uint64_t result[2] = {0, 0};
  const int status = callWatched(
      std::as_writable_bytes(std::span(result)), Descriptor(),
      [](int watch, std::span<std::byte> out) {
        report(watch, 1000ms);
        const std::uint64_t value[2] = {42, 43};
        std::memcpy(out.data(), value, sizeof value);
        return 7;
      },
      1000ms);
  EXPECT_EQ(status, 7);
  EXPECT_EQ(result[0], 42u);
  EXPECT_EQ(result[1], 43u);
}

// The child holds its standard streams on /dev/null, the kept descriptor and
// the watch, and nothing else: nothing of the host's stays open while the
// kernel may keep the child. This process lets go of the kept one at once.
TEST(WatchedCall, TheChildHoldsOnlyWhatItIsGiven) {
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  ASSERT_GE(other, 0);
  std::int32_t seen[8];
  callWatched(
      std::as_writable_bytes(std::span(seen)), Descriptor(kept),
      [&](int watch, std::span<std::byte> out) {
        std::vector<int> fds = openDescriptors();
        fds.erase(std::remove_if(fds.begin(), fds.end(), [](int fd) { return fd <= 2; }),
                  fds.end());
        if (fds.size() > 8) return 1;
        fds.resize(8, -1);
        std::memcpy(out.data(), fds.data(), 8 * sizeof(int));
        return watch;
      },
      1000ms);
  std::vector<int> inChild(std::begin(seen), std::end(seen));
  std::erase(inChild, -1);
  ASSERT_EQ(inChild.size(), 2u);  // the kept descriptor and the watch
  EXPECT_NE(std::find(inChild.begin(), inChild.end(), kept), inChild.end());
  EXPECT_EQ(std::find(inChild.begin(), inChild.end(), other), inChild.end());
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
    std::byte result[1];
    const auto start = Clock::now();
    EXPECT_THROW(callWatched(
                     result, Descriptor(),
                     [&](int watch, std::span<std::byte>) {
                       for (const auto limit : c.reports) {
                         report(watch, limit);
                         std::this_thread::sleep_for(100ms);
                       }
                       // As a child that the kernel holds: it never returns in time.
                       ::sigset_t all;
                       ::sigfillset(&all);
                       ::sigprocmask(SIG_BLOCK, &all, nullptr);
                       std::this_thread::sleep_for(30s);
                       return 0;
                     },
                     c.first),
                 WatchedCallTimedOut);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.expected);
    EXPECT_LT(took, c.expected + 400ms);
  }
}

// A child that ends without returning (it crashed, say) is a failure, not
// a status.
TEST(WatchedCall, AChildThatEndsWithoutReturningFails) {
  std::byte result[1];
  for (const int how : {0, SIGKILL, SIGSEGV}) {
    SCOPED_TRACE(how);
    try {
      callWatched(
          result, Descriptor(),
          [how](int, std::span<std::byte>) -> int {
            if (how == 0) ::_exit(0);
            ::signal(how, SIG_DFL);
            ::raise(how);
            return 0;
          },
          1000ms);
      ADD_FAILURE() << "a status";
    } catch (const WatchedCallTimedOut&) {
      ADD_FAILURE() << "taken for a TPM that did not answer";
    } catch (const KeyStoreError&) {
    }
  }
}

}  // namespace
}  // namespace ostrel
