// The group that the device-key helper is installed setgid to (the TPM's,
// `tss`), held only while it talks to the TPM, once.
#pragma once

namespace ostrel {

// Sets the effective group back to the real one and keeps the privileged one
// as the saved group, for PrivilegedGroup to take up once. Without setgid
// (the two are the same) nothing changes. Called once, first thing.
void setPrivilegedGroupAside() noexcept;

// Gives the privileged group up for good: real, effective and saved group
// all become the real one. Idempotent; without setgid nothing changes.
void givePrivilegedGroupUp() noexcept;

// The privileged group as the effective one while this lives; when it goes,
// the group is given up for good: real, effective and saved group are all
// the real one, so nothing that runs after it (encoding and writing the
// answer) can take the group back. A second PrivilegedGroup then throws, as
// does one whose group cannot be taken up: KeyStoreError.
class PrivilegedGroup {
 public:
  PrivilegedGroup();
  ~PrivilegedGroup();
  PrivilegedGroup(const PrivilegedGroup&) = delete;
  PrivilegedGroup& operator=(const PrivilegedGroup&) = delete;
};

}  // namespace ostrel
