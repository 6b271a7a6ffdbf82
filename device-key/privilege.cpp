#include "privilege.h"

#include <unistd.h>

#include <cstdlib>

#include "errors.h"

namespace ostrel {
namespace {

gid_t realGroup = static_cast<gid_t>(-1);
gid_t privilegedGroup = static_cast<gid_t>(-1);
constexpr gid_t kUnchanged = static_cast<gid_t>(-1);

}  // namespace

void setPrivilegedGroupAside() noexcept {
  gid_t real = 0, effective = 0, saved = 0;
  if (::getresgid(&real, &effective, &saved) != 0) std::abort();
  realGroup = real;
  privilegedGroup = effective;
  // Lowering the effective group to the real one cannot be refused.
  if (effective != real && ::setresgid(kUnchanged, real, effective) != 0) std::abort();
}

PrivilegedGroup::PrivilegedGroup() {
  if (privilegedGroup == realGroup) return;
  if (::setresgid(kUnchanged, privilegedGroup, kUnchanged) != 0)
    throw KeyStoreError("cannot take up the TPM group");
}

PrivilegedGroup::~PrivilegedGroup() {
  if (privilegedGroup == realGroup) return;
  if (::setresgid(kUnchanged, realGroup, kUnchanged) != 0) std::abort();
}

}  // namespace ostrel
