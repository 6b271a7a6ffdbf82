#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include "common/descriptor.h"
#include "testing/time_bounds.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

TEST(ReadToEnd, KeepsOnlyWhatItIsAskedAndCountsTheRest) {
  const Descriptor file(::memfd_create("io_test", 0));
  ASSERT_TRUE(writeAll(file.get(), std::string(200000, 'x')));
  ::lseek(file.get(), 0, SEEK_SET);
  const Input input = readToEnd(file.get(), 10);
  EXPECT_EQ(input.size, 200000u);
  EXPECT_EQ(input.kept, std::string(10, 'x'));
}

// A writer that never closes its end, and one that never stops: the read
// ends at the deadline, with ETIMEDOUT, whatever came before it.
TEST(ReadToEnd, EndsAtItsDeadlineWhenTheEndNeverComes) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Descriptor reader(ends[0]), writer(ends[1]);
  ASSERT_TRUE(writeAll(writer.get(), "{\"action\":"));
  const Descriptor zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  for (const int fd : {reader.get(), zero.get()}) {
    SCOPED_TRACE(fd == zero.get() ? "/dev/zero" : "a pipe held open");
    const auto start = Clock::now();
    try {
      (void)readToEnd(fd, 100, start + milliseconds(300));
      ADD_FAILURE() << "read to an end";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::timed_out);
    }
    EXPECT_GE(Clock::now() - start, milliseconds(300));
  }
}

TEST(ReadToEnd, AnEndWithinTheDeadlineIsReadAsWithoutOne) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Descriptor reader(ends[0]), writer(ends[1]);
  ASSERT_TRUE(writeAll(writer.get(), "request"));
  writer.reset();
  const Input input = readToEnd(reader.get(), 100, Clock::now() + milliseconds(5000));
  EXPECT_EQ(input.kept, "request");
  EXPECT_EQ(input.size, 7u);
}

// A read that blocks though poll found the descriptor readable, as when
// another reader of a shared standard input takes the bytes between the
// two: here, deterministically, a UNIX socket whose read waits for its
// low-water mark of bytes, which poll does not heed. The read ends at its
// deadline all the same, not when the writer goes, which it does only well
// after it.
TEST(ReadToEnd, AReadThatBlocksThoughPollFoundBytesEndsAtItsDeadline) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const Descriptor reader(ends[0]);
  const int lowWater = 1 << 20;
  ASSERT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater), 0);
  const milliseconds limit(300);
  ASSERT_EQ(::write(ends[1], "{", 1), 1);
  std::thread writer([fd = ends[1], limit] {
    std::this_thread::sleep_for(limit + harness::kWakeRoom);
    ::close(fd);
  });
  const auto start = Clock::now();
  try {
    (void)readToEnd(reader.get(), 100, start + limit);
    ADD_FAILURE() << "read to the end that the writer made";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::timed_out);
  }
  const auto took = Clock::now() - start;
  writer.join();
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + harness::kWakeRoom);
}

// The signal that bounds a read is this thread's only while it reads: its
// handler and this thread's mask are as they were, once the read has ended.
TEST(ReadToEnd, LeavesTheSignalsAsItFoundThem) {
  struct sigaction own {};
  own.sa_handler = [](int) {};
  sigemptyset(&own.sa_mask);
  own.sa_flags = SA_RESTART;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGRTMIN, &own, &before), 0);
  sigset_t blocked, mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGRTMIN);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Descriptor reader(ends[0]), writer(ends[1]);
  EXPECT_THROW((void)readToEnd(reader.get(), 100, Clock::now() + milliseconds(50)),
               std::system_error);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGRTMIN, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, own.sa_handler);
  EXPECT_TRUE(after.sa_flags & SA_RESTART);
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &mask, &now), 0);
  EXPECT_TRUE(sigismember(&now, SIGRTMIN));
  ::sigaction(SIGRTMIN, &before, nullptr);
}

class WriteAll : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    reader_ = Descriptor(ends[0]);
    writer_ = Descriptor(ends[1]);
  }
  Descriptor reader_, writer_;
};

// A reader that takes nothing: the write waits for room until the deadline
// and no longer, and says that the bytes did not all go.
TEST_F(WriteAll, AFullPipeIsWaitedForUntilTheDeadline) {
  const std::string bytes(1 << 20, 'x');
  const auto start = Clock::now();
  EXPECT_FALSE(writeAll(writer_.get(), bytes, start + milliseconds(200)));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, milliseconds(200) + harness::kWakeRoom);
}

// SIGPIPE's default action ends the process: the test process itself would
// die here if the write let the signal through.
TEST_F(WriteAll, AReaderThatHasGoneIsAFailureNotASignal) {
  std::signal(SIGPIPE, SIG_DFL);
  reader_.reset();
  EXPECT_FALSE(writeAll(writer_.get(), "answer"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST_F(WriteAll, AClosedDescriptorIsAFailure) {
  EXPECT_FALSE(writeAll(-1, "answer"));
  EXPECT_TRUE(writeAll(writer_.get(), ""));
}

}  // namespace
}  // namespace ostrel
