#include "device-key/privilege.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

constexpr gid_t kUnchanged = static_cast<gid_t>(-1);

// No core of this process, whatever the system's core handler: one could
// hold the request and the TPM's answers. The kernel sets a process
// dumpable again (to fs.suid_dumpable) at each change of its effective
// group, so this follows every change too.
void leaveNoCore() noexcept { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// setresgid, and then no core again.
int changeGroups(gid_t real, gid_t effective, gid_t saved) noexcept {
  const int result = ::setresgid(real, effective, saved);
  leaveNoCore();
  return result;
}

}  // namespace

PrivilegedGroup PrivilegedGroup::setAside() noexcept {
  leaveNoCore();
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) std::abort();
  // Lowering the effective group to the real one cannot be refused.
  if (effective != real && changeGroups(kUnchanged, real, effective) != 0) std::abort();
  return PrivilegedGroup(real, effective);
}

PrivilegedGroup::PrivilegedGroup(PrivilegedGroup&& other) noexcept
    : real_(other.real_), privileged_(other.privileged_), givenUp_(other.givenUp_) {
  other.givenUp_ = true;  // this one gives it up now
}

PrivilegedGroup::~PrivilegedGroup() { giveUp(); }

GroupGivenUp PrivilegedGroup::giveUp() noexcept {
  if (givenUp_ || privileged_ == real_) {
    givenUp_ = true;
    return {};
  }
  givenUp_ = true;
  // Setting all three to the real group is always allowed; should it fail,
  // the process must not go on with the group.
  if (changeGroups(real_, real_, real_) != 0) std::abort();
  return {};
}

void PrivilegedGroup::takeUp() {
  if (givenUp_) throw KeyStoreError("the TPM group was given up");
  if (privileged_ == real_) return;
  if (changeGroups(kUnchanged, privileged_, kUnchanged) != 0) {
    giveUp();
    throw KeyStoreError("cannot take up the TPM group");
  }
}

}  // namespace ostrel
