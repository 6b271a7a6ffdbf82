#include "common/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/io.h"
#include "testing/time_bounds.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;
using How = Child::End::How;

// The descriptors open in the calling process, among the first 1024, as
// text ("0 1 2 5").
std::string openDescriptors() {
  std::string list;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

bool isNull(int fd) {
  struct stat file {
  }, null{};
  return ::fstat(fd, &file) == 0 && ::stat("/dev/null", &null) == 0 &&
         file.st_rdev == null.st_rdev && S_ISCHR(file.st_mode);
}

// Each child's outputs in order, whole, and its status; the children answer
// at once, whatever their order.
TEST(Child, ForkedChildrenAnswerThroughTheirPipes) {
  std::vector<Child> children;
  for (const std::string word : {"first", "second"}) {
    auto child = Child::fork(2, {}, [word](std::span<const int> ends, std::span<const int>) {
      const bool written = writeAll(ends[0], word) && writeAll(ends[1], "also " + word);
      return written ? 3 : 1;
    });
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string word = i == 0 ? "first" : "second";
    EXPECT_TRUE(children[i].ended());
    EXPECT_EQ(children[i].output(0).text, word);
    EXPECT_EQ(children[i].output(1).text, "also " + word);
    EXPECT_TRUE(children[i].finish(deadline).exitedWith(3));
  }
}

// A child that holds its pipe open is not waited for past the deadline: what
// it said is kept, and it is killed.
TEST(Child, AChildThatDoesNotEndIsKilledAtTheDeadline) {
  std::vector<Child> children;
  children.push_back(*Child::fork(1, {}, [](std::span<const int> ends, std::span<const int>) {
    (void)writeAll(ends[0], "partial");
    ::pause();
    return 0;
  }));
  const auto start = Clock::now();
  Child::readUntil(children, start + milliseconds(300));
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_FALSE(children[0].ended());
  EXPECT_EQ(children[0].output(0).text, "partial");
  const Child::End end = children[0].finish(start + milliseconds(300));
  EXPECT_TRUE(end.how == How::signalled && end.code == SIGKILL) << static_cast<int>(end.how);
  EXPECT_EQ(children[0].finish(start).how, How::signalled);
}

// One that closes its outputs and lingers (as a helper whose close of a
// stalled TPM's device the kernel holds) is waited for only up to the
// deadline, then killed and left: late, not ended.
TEST(Child, AChildThatLingersAfterItsOutputsIsLateAtTheDeadline) {
  auto child = Child::spawn("/bin/sh", "exec >&- 2>&-; sleep 4", Clock::now() + milliseconds(1000));
  ASSERT_TRUE(child);
  std::vector<Child> children;
  children.push_back(std::move(*child));
  const auto start = Clock::now();
  const auto deadline = start + milliseconds(1000);
  Child::readUntil(children, deadline);
  EXPECT_TRUE(children[0].ended());
  EXPECT_EQ(children[0].finish(deadline).how, How::late);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_LT(took, milliseconds(1000) + Child::kReapGrace + harness::kWakeRoom);
}

TEST(Child, AChildThatThrowsEndsWithStatusOne) {
  std::vector<Child> children;
  children.push_back(
      *Child::fork(1, {}, [](std::span<const int>, std::span<const int>) -> int { throw 1; }));
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  EXPECT_TRUE(children[0].finish(deadline).exitedWith(1));
}

// With SIGCHLD ignored (as a host may pass it down) the kernel reaps the
// child itself, and its status cannot be read: that is no status 0.
TEST(Child, AStatusThatCannotBeReadIsUnknown) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &before);
  std::vector<Child> children;
  children.push_back(
      *Child::fork(1, {}, [](std::span<const int>, std::span<const int>) { return 3; }));
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  const Child::End end = children[0].finish(deadline);
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(end.how, How::unknown);
  EXPECT_FALSE(end.exitedWith(0));
}

// The child holds its standard streams on /dev/null, its pipes' write ends
// and what it keeps, and nothing else of this process's.
TEST(Child, TheChildHoldsOnlyItsPipesAndWhatItKeeps) {
  const Descriptor kept(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  const Descriptor other(::open("/dev/zero", O_RDONLY));  // inherited across exec, even
  ASSERT_TRUE(kept && other);
  const int keep[] = {kept.get()};
  std::vector<Child> children;
  children.push_back(
      *Child::fork(1, keep, [](std::span<const int> ends, std::span<const int> held) {
        const bool streams = isNull(0) && isNull(1) && isNull(2);
        const std::string expected = "0 1 2 " + std::to_string(std::min(ends[0], held[0])) + " " +
                                     std::to_string(std::max(ends[0], held[0]));
        return streams && openDescriptors() == expected ? 0 : 1;
      }));
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  EXPECT_TRUE(children[0].finish(deadline).exitedWith(0));
}

// A process started with standard streams closed has its pipes, and what
// it keeps, on those numbers: the child moves them above its standard
// streams before it points those at /dev/null.
TEST(Child, DescriptorsOnStandardStreamsAreMovedAboveThem) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(0);
    ::close(1);
    int ends[2];  // 0 and 1
    if (::pipe(ends) != 0 || ends[1] != 1) ::_exit(10);
    const int keep[] = {ends[1]};
    auto child = Child::fork(1, keep, [](std::span<const int> outputs, std::span<const int> held) {
      if (outputs[0] <= 2 || held[0] <= 2) return 1;
      return writeAll(outputs[0], "output") && writeAll(held[0], "kept") ? 0 : 2;
    });
    ::close(ends[1]);
    if (!child) ::_exit(11);
    std::vector<Child> children;
    children.push_back(std::move(*child));
    const auto deadline = Clock::now() + milliseconds(5000);
    Child::readUntil(children, deadline);
    char kept[8] = {};
    const bool keptArrived =
        ::read(ends[0], kept, sizeof kept) == 4 && std::strcmp(kept, "kept") == 0;
    const bool answered = children[0].output(0).text == "output";
    ::_exit(children[0].finish(deadline).exitedWith(0) && answered && keptArrived ? 0 : 12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// After fork only the forking thread goes on in the child, and a lock that
// another one held stays taken there: a process with a second thread is
// refused.
TEST(Child, AProcessWithASecondThreadIsRefused) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "qemu-user's /proc/self/stat counts no threads";
#endif
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread second([&] {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
  });
  const auto child =
      Child::fork(1, {}, [](std::span<const int>, std::span<const int>) { return 0; });
  {
    const std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_one();
  second.join();
  EXPECT_FALSE(child);
  // A joined thread may still be counted for a moment: the kernel lets its
  // joiner go before it takes the thread off the count.
  const auto forks = [] {
    return Child::fork(1, {}, [](std::span<const int>, std::span<const int>) { return 0; })
        .has_value();
  };
  const auto until = Clock::now() + harness::kWakeRoom;
  bool single = forks();
  while (!single && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    single = forks();
  }
  EXPECT_TRUE(single);
}

// As a host starts a program: the input on its standard input, then its
// end; nothing in the environment, and no descriptor but its standard
// streams; standard output and error apart.
TEST(Child, SpawnedProgramGetsTheInputAndNothingElse) {
  ::setenv("OSTREL_CHILD_TEST", "inherited", 1);
  const Descriptor inherited(::open("/dev/zero", O_RDONLY));  // open across exec
  ASSERT_TRUE(inherited);
  auto child = Child::spawn("/bin/sh", "cat; env >&2; ls /proc/self/fd; exit 4",
                            Clock::now() + milliseconds(5000));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->inputWritten());
  std::vector<Child> children;
  children.push_back(std::move(*child));
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  EXPECT_TRUE(children[0].ended());
  // sh reads its script from standard input, and `cat` reads the rest: none.
  // ls lists its standard streams and the folder it reads.
  EXPECT_EQ(children[0].output(0).text, "0\n1\n2\n3\n");
  EXPECT_EQ(children[0].output(1).text.find("OSTREL_CHILD_TEST"), std::string::npos);
  EXPECT_TRUE(children[0].finish(deadline).exitedWith(4));
}

// A child that never stops writing is let go once it has said more than
// the limit, long before the deadline: this process keeps no more of it,
// and the output has not come to its end.
TEST(Child, AnOutputPastTheLimitIsLetGo) {
  auto child = Child::spawn("/bin/sh", "exec yes", Clock::now() + milliseconds(5000));
  ASSERT_TRUE(child);
  std::vector<Child> children;
  children.push_back(std::move(*child));
  const auto start = Clock::now();
  const auto deadline = start + milliseconds(20000);
  Child::readUntil(children, deadline);
  EXPECT_LT(Clock::now() - start, milliseconds(10000));
  EXPECT_TRUE(children[0].output(0).overflowed);
  EXPECT_FALSE(children[0].ended());
  EXPECT_LE(children[0].output(0).text.size(), Child::kOutputLimit);
  EXPECT_EQ(children[0].finish(deadline).how, How::signalled);
}

// A program that never reads its input holds the write up to the deadline,
// not past it.
TEST(Child, AnInputThatIsNotReadIsGivenUpAtTheDeadline) {
  const auto start = Clock::now();
  auto child = Child::spawn("/bin/sleep", std::string(1 << 20, 'x'), start + milliseconds(300));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->inputWritten());
  EXPECT_LT(Clock::now() - start, milliseconds(300) + harness::kWakeRoom);
}

// What the kernel says of a process's signals, as a program reads them of
// itself in /proc/self/status: the masks of those it blocks and ignores,
// but for the C library's own (32 up to SIGRTMIN), which glibc's
// posix_spawn ignores in every program it starts and no program can set.
constexpr std::string_view kSignalsScript = "grep -E '^Sig(Blk|Ign)' /proc/self/status";
std::string signalsOf(std::string_view status) {
  std::uint64_t library = 0;
  for (int signal = 32; signal < SIGRTMIN; ++signal) library |= std::uint64_t{1} << (signal - 1);
  std::string masks;
  for (const std::string_view name : {"SigBlk:\t", "SigIgn:\t"}) {
    const auto at = status.find(name);
    if (at == std::string_view::npos) return "no " + std::string(name);
    const std::uint64_t mask =
        std::stoull(std::string(status.substr(at + name.size(), 16)), nullptr, 16);
    masks += std::string(name.substr(0, 6)) + " " + std::to_string(mask & ~library) + "; ";
  }
  return masks;
}
constexpr std::string_view kDefaultSignals = "SigBlk 0; SigIgn 0; ";

// A host that ignores SIGPIPE (as Node's libuv does) and blocks a signal of
// its own: while it is so, the children start with every signal at its
// default action and none blocked, as from a host that set none.
class SignalsOfTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ::sigaction(SIGPIPE, nullptr, &pipeBefore_);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &maskBefore_);
  }
  void TearDown() override {
    ::sigaction(SIGPIPE, &pipeBefore_, nullptr);
    ::sigprocmask(SIG_SETMASK, &maskBefore_, nullptr);
  }
  struct sigaction pipeBefore_ {};
  sigset_t maskBefore_{};
};

// That `child`'s first output, read to its end, tells every signal at its
// default action and none blocked, and that it ends with status 0.
void expectDefaultSignals(std::optional<Child> child) {
  ASSERT_TRUE(child);
  std::vector<Child> children;
  children.push_back(std::move(*child));
  const auto deadline = Clock::now() + milliseconds(5000);
  Child::readUntil(children, deadline);
  EXPECT_EQ(signalsOf(children[0].output(0).text), kDefaultSignals);
  EXPECT_TRUE(children[0].finish(deadline).exitedWith(0));
}

TEST_F(SignalsOfTheHost, AreNotHandedToASpawnedProgram) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "under qemu-user /proc/self/status tells the emulator's signals";
#endif
  expectDefaultSignals(
      Child::spawn("/bin/sh", std::string(kSignalsScript), Clock::now() + milliseconds(5000)));
}

TEST_F(SignalsOfTheHost, AreNotHandedToAForkedChild) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "under qemu-user /proc/self/status tells the emulator's signals";
#endif
  expectDefaultSignals(Child::fork(1, {}, [](std::span<const int> ends, std::span<const int>) {
    const Descriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    return writeAll(ends[0], readToEnd(status.get(), 1 << 16).kept) ? 0 : 1;
  }));
}

TEST(Child, AProgramThatCannotStartIsNone) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "under qemu-user a program that cannot start is a child that ends with 127";
#endif
  EXPECT_FALSE(Child::spawn("/nonexistent/program", "", Clock::now() + milliseconds(1000)));
}

// A deadline further than poll's int can hold is a long wait, not "wait
// forever" (-1) or a negative one.
TEST(Deadline, AFarDeadlineSaturates) {
  for (const auto far : {milliseconds(0xffffffffLL), milliseconds(0x80000000LL),
                         milliseconds(std::numeric_limits<std::int64_t>::max() / 2000000)}) {
    SCOPED_TRACE(far.count());
    EXPECT_EQ(millisecondsLeft(Clock::now() + far), std::numeric_limits<int>::max());
  }
  EXPECT_EQ(millisecondsLeft(Clock::now() - milliseconds(5)), 0);
  EXPECT_GT(millisecondsLeft(Clock::now() + milliseconds(50)), 40);
  // A wait as long as a duration can hold ends at the clock's last point,
  // not in the past.
  EXPECT_EQ(deadlineIn(milliseconds::max()), Clock::time_point::max());
  EXPECT_EQ(millisecondsLeft(deadlineIn(milliseconds::max())), std::numeric_limits<int>::max());
  EXPECT_EQ(millisecondsLeft(deadlineIn(milliseconds(-5))), 0);
}

}  // namespace
}  // namespace ostrel
