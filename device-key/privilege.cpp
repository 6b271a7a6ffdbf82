#include "device-key/privilege.h"

#include <unistd.h>

#include <cstdlib>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

gid_t realGroup = static_cast<gid_t>(-1);
gid_t privilegedGroup = static_cast<gid_t>(-1);
bool givenUp = false;
constexpr gid_t kUnchanged = static_cast<gid_t>(-1);

}  // namespace

void setPrivilegedGroupAside() noexcept {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) std::abort();
  realGroup = real;
  privilegedGroup = effective;
  givenUp = false;
  // Lowering the effective group to the real one cannot be refused.
  if (effective != real && ::setresgid(kUnchanged, real, effective) != 0) std::abort();
}

void givePrivilegedGroupUp() noexcept {
  givenUp = true;
  if (privilegedGroup == realGroup) return;
  // Setting all three to the real group is always allowed; should it fail,
  // the process must not go on with the group.
  if (::setresgid(realGroup, realGroup, realGroup) != 0) std::abort();
}

PrivilegedGroup::PrivilegedGroup() {
  if (givenUp) throw KeyStoreError("the TPM group was given up");
  if (privilegedGroup == realGroup) return;
  if (::setresgid(kUnchanged, privilegedGroup, kUnchanged) != 0) {
    givePrivilegedGroupUp();
    throw KeyStoreError("cannot take up the TPM group");
  }
}

PrivilegedGroup::~PrivilegedGroup() { givePrivilegedGroupUp(); }

}  // namespace ostrel
