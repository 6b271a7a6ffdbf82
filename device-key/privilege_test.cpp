// The privileged group's life in a setgid run, played by a child process
// that root sets up as the kernel sets up a setgid program: real group the
// user's, effective and saved group the privileged one, and no privilege of
// its own (so that the kernel, not root's capability, decides each change).
#include "device-key/privilege.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
int inSetgidStart(int (*steps)()) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kPrivileged, kPrivileged) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      std::_Exit(10);
    setPrivilegedGroupAside();
    std::_Exit(groups() == Groups{kUser, kUser, kPrivileged} ? steps() : 11);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Whether a PrivilegedGroup, or a plain setresgid, can take the group back.
bool takenBack() {
  try {
    const PrivilegedGroup again;
    return true;
  } catch (const KeyStoreError&) {
  }
  return ::setresgid(static_cast<gid_t>(-1), kPrivileged, static_cast<gid_t>(-1)) == 0;
}

TEST(PrivilegedGroup, IsTakenUpOnceAndThenGivenUpForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  EXPECT_EQ(inSetgidStart([] {
              {
                const PrivilegedGroup group;
                if (!(groups() == Groups{kUser, kPrivileged, kPrivileged})) return 12;
              }
              if (!(groups() == Groups{kUser, kUser, kUser})) return 13;
              // Neither this helper nor anything else in the process gets it back.
              return takenBack() ? 14 : 0;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 12 taken up, 13 given up, 14 taken back";
}

// When the TPM's module does not load, the group is given up without ever
// being taken up.
TEST(PrivilegedGroup, IsGivenUpForGoodWithoutBeingTakenUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  EXPECT_EQ(inSetgidStart([] {
              givePrivilegedGroupUp();
              givePrivilegedGroupUp();  // idempotent
              if (!(groups() == Groups{kUser, kUser, kUser})) return 13;
              return takenBack() ? 14 : 0;
            }),
            0)
      << "step that failed: 10 set-up, 11 set aside, 13 given up, 14 taken back";
}

}  // namespace
}  // namespace ostrel
