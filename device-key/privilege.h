// The group that the device-key helper is installed setgid to (the TPM's,
// `tss`): set aside first thing, held around one call to the TPM at most,
// and then given up for good.
#pragma once

#include <sys/types.h>

namespace ostrel {

class PrivilegedGroup;

// That the run's privileged group is given up for good: only giving it up
// (PrivilegedGroup::giveUp()) makes one, so that what takes one, reading
// the request above all, cannot come before it, whatever the order of the
// code around it.
class GroupGivenUp {
 private:
  GroupGivenUp() = default;
  friend class PrivilegedGroup;
};

// The privileged group of this run. There is one, made first thing; the key
// store that talks to the TPM owns it, and so holds the group for its one
// call and never again.
class PrivilegedGroup {
 public:
  // Sets the effective group back to the real one and keeps the privileged
  // one as the saved group, for holding() to take up once. Without setgid
  // (the two are the same) the groups stay as they are. Either way, and
  // after every later change of the groups, the process is made one that
  // leaves no core (PR_SET_DUMPABLE 0).
  static PrivilegedGroup setAside() noexcept;

  PrivilegedGroup(PrivilegedGroup&& other) noexcept;
  PrivilegedGroup& operator=(PrivilegedGroup&&) = delete;
  PrivilegedGroup(const PrivilegedGroup&) = delete;
  PrivilegedGroup& operator=(const PrivilegedGroup&) = delete;
  // Gives the group up for good, if that has not been done.
  ~PrivilegedGroup();

  // Runs `call` with the privileged group as the effective one, and then,
  // whatever happens, gives the group up for good: real, effective and
  // saved group all become the real one, so nothing that runs afterwards
  // (encoding and writing the answer) can take it back. Once only: a second
  // holding(), or a group that cannot be taken up, throws KeyStoreError,
  // and the group is given up.
  template <class Call>
  auto holding(Call&& call) {
    takeUp();
    const struct GiveUp {
      PrivilegedGroup& group;
      ~GiveUp() { group.giveUp(); }
    } after{*this};
    return call();
  }

  // Gives the group up for good now, without holding it, and says so.
  // Idempotent.
  GroupGivenUp giveUp() noexcept;

  // Whether the run started with a group other than the user's (setgid).
  bool privileged() const noexcept { return privileged_ != real_; }

 private:
  PrivilegedGroup(gid_t real, gid_t privileged) : real_(real), privileged_(privileged) {}
  void takeUp();

  gid_t real_;
  gid_t privileged_;
  bool givenUp_ = false;
};

}  // namespace ostrel
