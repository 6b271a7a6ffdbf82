// The device-key helper with its TPM work in its own process, for the
// benchmarks only: the same frame, request path and module as
// ostrel-device-key, on the same TPM, without the watched child, so that
// scripts/bench.sh can time what the child costs. It is no program to ship:
// nothing bounds its waits on the kernel's device.
#include <dlfcn.h>

#include <memory>

#include "device-key/contract/tpm_module.h"
#include "device-key/frame.h"
#include "device-key/module_key_store.h"

namespace {

class InProcessKeyStore final : public ostrel::KeyStore {
 public:
  std::optional<ostrel::CreatedKey> create() override {
    const auto out = std::make_unique<OstrelTpmCreated>();
    const int status = module(OSTREL_SIGNING_MODULE, sign_).create(&target_, out.get());
    if (status == OSTREL_TPM_ABSENT) return std::nullopt;
    if (status != OSTREL_TPM_OK) throw ostrel::KeyStoreError("create");
    return ostrel::createdKeyOf(*out);
  }

  ostrel::SignedMessage sign(std::span<const std::uint8_t> keyFile,
                             std::span<const std::uint8_t> message) override {
    OstrelTpmSigned out{};
    if (module(OSTREL_SIGNING_MODULE, sign_)
            .sign(&target_, keyFile.data(), keyFile.size(), message.data(), message.size(), &out) !=
        OSTREL_TPM_OK)
      throw ostrel::KeyStoreError("sign");
    return ostrel::signedMessageOf(out);
  }

  std::optional<ostrel::Enrollment> enroll() override {
    const auto out = std::make_unique<OstrelTpmEnrolled>();
    const int status = module(OSTREL_ATTESTATION_MODULE, tpm_).enroll(&target_, out.get());
    if (status == OSTREL_TPM_ABSENT) return std::nullopt;
    if (status != OSTREL_TPM_OK) throw ostrel::KeyStoreError("enroll");
    return ostrel::enrollmentOf(*out);
  }

  ostrel::Bytes activate(std::span<const std::uint8_t> attestationKey,
                         std::span<const std::uint8_t> credentialBlob,
                         std::span<const std::uint8_t> encryptedSecret) override {
    OstrelTpmActivated out{};
    if (module(OSTREL_ATTESTATION_MODULE, tpm_)
            .activate(&target_, attestationKey.data(), attestationKey.size(), credentialBlob.data(),
                      credentialBlob.size(), encryptedSecret.data(), encryptedSecret.size(),
                      &out) != OSTREL_TPM_OK)
      throw ostrel::KeyStoreError("activate");
    return ostrel::credentialOf(out);
  }

  ostrel::Certification certify(std::span<const std::uint8_t> keyFile,
                                std::span<const std::uint8_t> attestationKey,
                                std::span<const std::uint8_t> challenge) override {
    const auto out = std::make_unique<OstrelTpmCertified>();
    if (module(OSTREL_SIGNING_MODULE, sign_)
            .certify(&target_, keyFile.data(), keyFile.size(), attestationKey.data(),
                     attestationKey.size(), challenge.data(), challenge.size(),
                     out.get()) != OSTREL_TPM_OK)
      throw ostrel::KeyStoreError("certify");
    return ostrel::certificationOf(*out);
  }

 private:
  // Each loaded once and kept, as the helper keeps it.
  static const OstrelTpmModule& module(const char* path, void*& handle) {
    if (!handle) handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const auto entry =
        handle
            ? reinterpret_cast<OstrelTpmModuleEntry>(::dlsym(handle, OSTREL_TPM_MODULE_ENTRY_NAME))
            : nullptr;
    if (!entry) throw ostrel::KeyStoreError("no module");
    return *entry();
  }

  void* tpm_ = nullptr;   // never closed
  void* sign_ = nullptr;  // never closed
  // A software TPM's socket, which the module connects to itself.
  const OstrelTpmTarget target_{.device = -1, .tcti = OSTREL_TPM_TCTI, .watch = -1};
};

}  // namespace

int main() {
  return ostrel::serveProcess([]() -> ostrel::OpenedKeyStore {
    return {std::make_unique<InProcessKeyStore>(), ostrel::PrivilegedGroup::setAside().giveUp()};
  });
}
