// The group that the device-key helper is installed setgid to (the TPM's,
// `tss`), held only while it talks to the TPM.
#pragma once

namespace ostrel {

// Sets the effective group back to the real one and keeps the privileged one
// as the saved group, for PrivilegedGroup to take up again. Without setgid
// (the two are the same) nothing changes. Called once, first thing.
void setPrivilegedGroupAside() noexcept;

// The privileged group as the effective one while this lives. Throws
// KeyStoreError when it cannot be taken up.
class PrivilegedGroup {
 public:
  PrivilegedGroup();
  ~PrivilegedGroup();
  PrivilegedGroup(const PrivilegedGroup&) = delete;
  PrivilegedGroup& operator=(const PrivilegedGroup&) = delete;
};

}  // namespace ostrel
