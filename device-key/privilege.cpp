#include "device-key/privilege.h"

#include <unistd.h>

#include <cstdlib>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

constexpr gid_t kUnchanged = static_cast<gid_t>(-1);

}  // namespace

PrivilegedGroup PrivilegedGroup::setAside() noexcept {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) std::abort();
  // Lowering the effective group to the real one cannot be refused.
  if (effective != real && ::setresgid(kUnchanged, real, effective) != 0) std::abort();
  return PrivilegedGroup(real, effective);
}

PrivilegedGroup::PrivilegedGroup(PrivilegedGroup&& other) noexcept
    : real_(other.real_), privileged_(other.privileged_), givenUp_(other.givenUp_) {
  other.givenUp_ = true;  // this one gives it up now
}

PrivilegedGroup::~PrivilegedGroup() { giveUp(); }

void PrivilegedGroup::giveUp() noexcept {
  if (givenUp_) return;
  givenUp_ = true;
  if (privileged_ == real_) return;
  // Setting all three to the real group is always allowed; should it fail,
  // the process must not go on with the group.
  if (::setresgid(real_, real_, real_) != 0) std::abort();
}

void PrivilegedGroup::takeUp() {
  if (givenUp_) throw KeyStoreError("the TPM group was given up");
  if (privileged_ == real_) return;
  if (::setresgid(kUnchanged, privileged_, kUnchanged) != 0) {
    giveUp();
    throw KeyStoreError("cannot take up the TPM group");
  }
}

}  // namespace ostrel
