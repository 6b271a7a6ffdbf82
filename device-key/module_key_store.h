// The key store of the program: the TPM backend, loaded from its module on
// first use, so that a request refused before it reaches the key store costs
// no more than a bare process.
#pragma once

#include <string>

#include "common/descriptor.h"
#include "device-key/contract/key_store.h"
#include "device-key/contract/tpm_address.h"
#include "device-key/contract/tpm_opening.h"
#include "device-key/privilege.h"

struct OstrelTpmModule;
struct OstrelTpmTarget;
struct OstrelTpmCreated;
struct OstrelTpmSigned;
struct OstrelTpmEnrolled;
struct OstrelTpmActivated;
struct OstrelTpmCertified;

namespace ostrel {

class ModuleKeyStore final : public KeyStore {
 public:
  // `module` is the attestation module's absolute path, fixed when the program is
  // built, beside which the signing module is (signingModuleBeside), which
  // answers "create", "sign" and "certify";
  // `tcti` the one TPM connection it may use; `group` the run's privileged
  // group. The kernel's device is opened here, with the group held for the
  // open alone, and the group is then given up for good, before the store
  // answers: whatever the run does afterwards cannot take it back. (The
  // caller's giveUp() after it is the proof that reading the request
  // takes.) A device that cannot be opened
  // leaves a store without a TPM. A software TPM's socket (tests) is
  // connected to for each command, which would need the group throughout:
  // a setgid run gives the group up and its calls are refused. Nothing is
  // loaded yet. Throws KeyStoreError when `tcti` is not a TPM's name (the
  // group given up too).
  ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup& group);
  // A device that no call took is let go in a child of its own (see
  // releaseApart), since closing it may wait for another client's command.
  ~ModuleKeyStore() override;

  ModuleKeyStore(const ModuleKeyStore&) = delete;
  ModuleKeyStore& operator=(const ModuleKeyStore&) = delete;

  // Each is the only TPM work of the run. The call runs in a child process
  // (watched_call.h), which holds the device and loads the module itself,
  // so the run ends within the module's deadlines whatever the kernel does.
  // A module that cannot be loaded is a broken installation, not a machine
  // without a TPM: both then throw KeyStoreError, as does a second call, and
  // any call in a setgid run on a socket.
  std::optional<CreatedKey> create() override;
  SignedMessage sign(std::span<const std::uint8_t> keyFile,
                     std::span<const std::uint8_t> message) override;
  std::optional<Enrollment> enroll() override;
  Bytes activate(std::span<const std::uint8_t> attestationKey,
                 std::span<const std::uint8_t> credentialBlob,
                 std::span<const std::uint8_t> encryptedSecret) override;
  Certification certify(std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> attestationKey,
                        std::span<const std::uint8_t> challenge) override;

 private:
  const OstrelTpmModule& module(const std::string& path);
  // `call` on the module at `path` and the TPM, in a watched child; the
  // call's status, or OSTREL_TPM_ABSENT when the device is not there for
  // this user. A module without `function` is no TPM module.
  template <class Function, class Result, class Call>
  int withTpm(const std::string& path, Function OstrelTpmModule::*function, Result& result,
              Call call);

  std::string path_;
  std::string signPath_;
  std::string tcti_;
  TpmAddress address_;
  bool refused_ = false;                      // a socket in a setgid run
  bool called_ = false;                       // the one call has been made
  TpmOpening opening_ = TpmOpening::reached;  // what opening the device told
  Descriptor device_;                         // the device, until a call takes it
  void* handle_ = nullptr;                    // never closed: see module()
  const OstrelTpmModule* module_ = nullptr;
};

// The file name of the signing module, which is installed beside the TPM
// module, and its path beside `module`.
inline constexpr const char* kSigningModuleName = "ostrel-device-key-signing.so";
std::string signingModuleBeside(const std::string& module);

// Lets `device` go without waiting for it: its last close, which on the
// kernel's device waits behind every other client's command (a stalled TPM
// holds it up to the kernel's limit), happens in a child of its own, which
// is left to the kernel. Where no child can be made it is closed here.
void releaseApart(Descriptor device) noexcept;

// What a module's call that answered OSTREL_TPM_OK left, as the key store
// answers it; a size past its room throws KeyStoreError.
CreatedKey createdKeyOf(const OstrelTpmCreated& created);
SignedMessage signedMessageOf(const OstrelTpmSigned& signed_);
Enrollment enrollmentOf(const OstrelTpmEnrolled& enrolled);
Bytes credentialOf(const OstrelTpmActivated& activated);
Certification certificationOf(const OstrelTpmCertified& certified);

}  // namespace ostrel
