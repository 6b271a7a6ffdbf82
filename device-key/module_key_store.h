// The key store of the program: the TPM backend, loaded from its module on
// first use, so that a request refused before it reaches the key store costs
// no more than a bare process.
#pragma once

#include <string>

#include "device-key/contract/key_store.h"
#include "device-key/contract/tpm_address.h"
#include "device-key/privilege.h"

struct OstrelTpmModule;
struct OstrelTpmLink;
struct OstrelTpmCreated;
struct OstrelTpmSigned;
struct OstrelTpmEnrolled;
struct OstrelTpmActivated;
struct OstrelTpmCertified;

namespace ostrel {

class ModuleKeyStore final : public KeyStore {
 public:
  // `module` is the module's absolute path, fixed when the program is built;
  // `tcti` the one TPM connection it may use; `group` the run's privileged
  // group, which the store holds for as little as that connection needs.
  // Nothing is loaded or opened yet. Throws KeyStoreError when `tcti` is not
  // a TPM's name.
  ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup group);

  // Each is the only TPM work of the run. On the kernel's device the group
  // is held to open it and given up for good right after, before the module
  // is loaded. A software TPM's socket (tests) is connected to for each
  // command, which would need the group throughout: a setgid run refuses it
  // (KeyStoreError) before it connects. The call runs in a child process
  // (watched_call.h), which loads the module itself, so the run ends within
  // the module's deadlines whatever the kernel does. A module that cannot be
  // loaded is a broken installation, not a machine without a TPM: both then
  // throw KeyStoreError, as does a second call.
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
  const OstrelTpmModule& module();
  // `call` on the module and the TPM, in a watched child; the call's status,
  // or OSTREL_TPM_ABSENT when the device is not there for this user. The
  // group is given up for good on every path.
  template <class Result, class Call>
  int withTpm(Result& result, Call call);

  std::string path_;
  std::string tcti_;
  TpmAddress address_;
  PrivilegedGroup group_;
  void* handle_ = nullptr;  // never closed: see module()
  const OstrelTpmModule* module_ = nullptr;
};

// What a module's call that answered OSTREL_TPM_OK left, as the key store
// answers it; a size past its room throws KeyStoreError.
CreatedKey createdKeyOf(const OstrelTpmCreated& created);
SignedMessage signedMessageOf(const OstrelTpmSigned& signed_);
Enrollment enrollmentOf(const OstrelTpmEnrolled& enrolled);
Bytes credentialOf(const OstrelTpmActivated& activated);
Certification certificationOf(const OstrelTpmCertified& certified);

}  // namespace ostrel
