#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>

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
