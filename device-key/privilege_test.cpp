// The privileged group's life in a setgid run, played by a child process
// that root sets up as the kernel sets up a setgid program: real group the
// user's, effective and saved group the privileged one, and no privilege of
// its own (so that the kernel, not root's capability, decides each change).
#include "device-key/privilege.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>
#include <utility>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

constexpr gid_t kUser = 65534;        // nogroup
constexpr gid_t kPrivileged = 65533;  // any other group
constexpr uid_t kNobody = 65534;

struct Groups {
  gid_t real, effective, saved;
  bool operator==(const Groups&) const = default;
};

Groups groups() {
  Groups g{};
  if (::getresgid(&g.real, &g.effective, &g.saved) != 0) std::_Exit(90);
  return g;
}

// Runs `steps` in a child set up as a setgid start; the child's exit status
// (the number of the step that failed, or 0).
int inSetgidStart(int (*steps)(PrivilegedGroup&)) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kPrivileged, kPrivileged) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      std::_Exit(10);
    PrivilegedGroup group = PrivilegedGroup::setAside();
    std::_Exit(groups() == Groups{kUser, kUser, kPrivileged} ? steps(group) : 11);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether holding the group again, or a plain setresgid, can take it back.
bool takenBack(PrivilegedGroup& group) {
  try {
    group.holding([] { return 0; });
    return true;
  } catch (const KeyStoreError&) {
  }
  return ::setresgid(static_cast<gid_t>(-1), kPrivileged, static_cast<gid_t>(-1)) == 0;
}

// Only giving the group up makes the proof that reading the request takes:
// nothing else can make one, so a read before the group is gone does not
// compile.
static_assert(!std::is_default_constructible_v<GroupGivenUp>);
static_assert(std::is_same_v<decltype(std::declval<PrivilegedGroup&>().giveUp()), GroupGivenUp>);

TEST(PrivilegedGroup, IsTakenUpOnceAndThenGivenUpForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  EXPECT_EQ(inSetgidStart([](PrivilegedGroup& group) {
              const bool held = group.holding([] {
                return groups() == Groups{kUser, kPrivileged, kPrivileged};
              });
              if (!held) return 12;
              if (!(groups() == Groups{kUser, kUser, kUser})) return 13;
              // Neither this helper nor anything else in the process gets it back.
              return takenBack(group) ? 14 : 0;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 12 taken up, 13 given up, 14 taken back";
}

// Given up without ever being held, as when the TPM's module does not load.
TEST(PrivilegedGroup, IsGivenUpForGoodWithoutBeingTakenUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  EXPECT_EQ(inSetgidStart([](PrivilegedGroup& group) {
              group.giveUp();
              group.giveUp();  // idempotent
              if (!(groups() == Groups{kUser, kUser, kUser})) return 13;
              return takenBack(group) ? 14 : 0;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 13 given up, 14 taken back";
}

// A failure inside the call still gives the group up; so does the end of the
// group's life when it was never used, as on a refused request.
TEST(PrivilegedGroup, IsGivenUpWhenTheCallFailsAndWhenItGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  EXPECT_EQ(inSetgidStart([](PrivilegedGroup& group) {
              try {
                group.holding([]() -> int { throw KeyStoreError("the TPM failed"); });
                return 12;
              } catch (const KeyStoreError&) {
              }
              if (!(groups() == Groups{kUser, kUser, kUser})) return 13;
              return takenBack(group) ? 14 : 0;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 12 the failure lost, 13 given up, 14 taken "
         "back";
  EXPECT_EQ(inSetgidStart([](PrivilegedGroup& group) {
              { const PrivilegedGroup owner(std::move(group)); }
              return groups() == Groups{kUser, kUser, kUser} ? 0 : 13;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 13 given up";
}

}  // namespace
}  // namespace ostrel
