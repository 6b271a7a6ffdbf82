#include "common/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/descriptor.h"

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
  EXPECT_LT(took, milliseconds(1200));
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
