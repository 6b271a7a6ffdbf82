// The privileged group's life in a setgid run, played by a child process
// that root sets up as the kernel sets up a setgid program: real group the
// user's, effective and saved group the privileged one, and no privilege of
// its own (so that the kernel, not root's capability, decides each change).
#include "privilege.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "key_store.h"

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

TEST(PrivilegedGroup, IsTakenUpOnceAndThenGivenUpForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a setgid start";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each step that does not hold exits with its own status.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kPrivileged, kPrivileged) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      std::_Exit(10);
    setPrivilegedGroupAside();
    if (!(groups() == Groups{kUser, kUser, kPrivileged})) std::_Exit(11);
    {
      const PrivilegedGroup group;
      if (!(groups() == Groups{kUser, kPrivileged, kPrivileged})) std::_Exit(12);
    }
    if (!(groups() == Groups{kUser, kUser, kUser})) std::_Exit(13);
    // Neither this helper nor anything else in the process gets it back.
    try {
      const PrivilegedGroup again;
      std::_Exit(14);
    } catch (const KeyStoreError&) {
    }
    if (::setresgid(static_cast<gid_t>(-1), kPrivileged, static_cast<gid_t>(-1)) == 0) std::_Exit(15);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: 10 set-up, 11 set aside, 12 taken up, "
                                       "13 given up, 14 taken twice, 15 taken back";
}

}  // namespace
}  // namespace ostrel
