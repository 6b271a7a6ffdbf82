#include "common/child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/io.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// Each child's outputs in order, whole, and its status; the children answer
// at once, whatever their order.
TEST(Child, ForkedChildrenAnswerThroughTheirPipes) {
  std::vector<Child> children;
  for (const std::string word : {"first", "second"}) {
    auto child = Child::fork(2, [word](std::span<const int> ends) {
      const bool written = writeAll(ends[0], word) && writeAll(ends[1], "also " + word);
      return written ? 3 : 1;
    });
    ASSERT_TRUE(child);
    children.push_back(std::move(*child));
  }
  Child::readUntil(children, Clock::now() + milliseconds(5000));
  for (std::size_t i = 0; i < children.size(); ++i) {
    const std::string word = i == 0 ? "first" : "second";
    EXPECT_TRUE(children[i].ended());
    EXPECT_EQ(children[i].output(0).text, word);
    EXPECT_EQ(children[i].output(1).text, "also " + word);
    const int status = children[i].finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  }
}

// A child that holds its pipe open is not waited for past the deadline: what
// it said is kept, and it is killed.
TEST(Child, AChildThatDoesNotEndIsKilledAtTheDeadline) {
  std::vector<Child> children;
  children.push_back(*Child::fork(1, [](std::span<const int> ends) {
    (void)writeAll(ends[0], "partial");
    ::pause();
    return 0;
  }));
  const auto start = Clock::now();
  Child::readUntil(children, start + milliseconds(300));
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_FALSE(children[0].ended());
  EXPECT_EQ(children[0].output(0).text, "partial");
  const int status = children[0].finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(children[0].finish(), status);
}

TEST(Child, AChildThatThrowsEndsWithStatusOne) {
  std::vector<Child> children;
  children.push_back(*Child::fork(1, [](std::span<const int>) -> int { throw 1; }));
  Child::readUntil(children, Clock::now() + milliseconds(5000));
  const int status = children[0].finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

// As a host starts a program: the input on its standard input, then its
// end; nothing in the environment; standard output and error apart.
TEST(Child, SpawnedProgramGetsTheInputAndNoEnvironment) {
  ::setenv("OSTREL_CHILD_TEST", "inherited", 1);
  auto child = Child::spawn("/bin/sh", "cat; env >&2; exit 4", Clock::now() + milliseconds(5000));
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->inputWritten());
  std::vector<Child> children;
  children.push_back(std::move(*child));
  Child::readUntil(children, Clock::now() + milliseconds(5000));
  EXPECT_TRUE(children[0].ended());
  // sh reads its script from standard input, and `cat` reads the rest: none.
  EXPECT_EQ(children[0].output(0).text, "");
  EXPECT_EQ(children[0].output(1).text.find("OSTREL_CHILD_TEST"), std::string::npos);
  const int status = children[0].finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
}

// A program that never reads its input holds the write up to the deadline,
// not past it.
TEST(Child, AnInputThatIsNotReadIsGivenUpAtTheDeadline) {
  const auto start = Clock::now();
  auto child = Child::spawn("/bin/sleep", std::string(1 << 20, 'x'), start + milliseconds(300));
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->inputWritten());
  EXPECT_LT(Clock::now() - start, milliseconds(2000));
}

TEST(Child, AProgramThatCannotStartIsNone) {
  EXPECT_FALSE(Child::spawn("/nonexistent/program", "", Clock::now() + milliseconds(1000)));
}

}  // namespace
}  // namespace ostrel
