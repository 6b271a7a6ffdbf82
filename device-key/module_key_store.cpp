#include "device-key/module_key_store.h"

#include <dlfcn.h>

#include <memory>

#include "device-key/contract/tpm_module.h"

namespace ostrel {

ModuleKeyStore::ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup group)
    : path_(std::move(module)), tcti_(std::move(tcti)), group_(std::move(group)) {}

const OstrelTpmModule& ModuleKeyStore::module() {
  if (!module_) {
    // An absolute path, so no search path is consulted. The module stays
    // mapped: the process is about to end, and libraries that it brought in
    // (OpenSSL) register handlers that run at exit.
    if (!handle_) handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw KeyStoreError("cannot load the TPM module");
    const auto entry =
        reinterpret_cast<OstrelTpmModuleEntry>(::dlsym(handle_, OSTREL_TPM_MODULE_ENTRY_NAME));
    module_ = entry ? entry() : nullptr;
    if (!module_) throw KeyStoreError("not a TPM module");
  }
  return *module_;
}

template <class Call>
int ModuleKeyStore::withGroup(Call call) {
  const OstrelTpmModule* tpm = nullptr;
  try {
    tpm = &module();
  } catch (const KeyStoreError&) {
    group_.giveUp();
    throw;
  }
  return group_.holding([&] { return call(*tpm); });
}

std::optional<CreatedKey> ModuleKeyStore::create() {
  const auto out = std::make_unique<OstrelTpmCreated>();
  const int status = withGroup(
      [&](const OstrelTpmModule& tpm) { return tpm.create(tcti_.c_str(), out.get()); });
  if (status == OSTREL_TPM_ABSENT) return std::nullopt;
  if (status != OSTREL_TPM_OK || out->keyFileSize > sizeof out->keyFile)
    throw KeyStoreError("cannot create a key");
  return CreatedKey{.keyFile = Bytes(out->keyFile, out->keyFile + out->keyFileSize),
                    .publicKey = Bytes(std::begin(out->publicKey), std::end(out->publicKey))};
}

SignedMessage ModuleKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> message) {
  OstrelTpmSigned out{};
  const int status = withGroup([&](const OstrelTpmModule& tpm) {
    return tpm.sign(tcti_.c_str(), keyFile.data(), keyFile.size(), message.data(), message.size(),
                    &out);
  });
  if (status != OSTREL_TPM_OK || out.signatureSize > sizeof out.signature)
    throw KeyStoreError("cannot sign");
  return SignedMessage{
      .publicKey = Bytes(std::begin(out.publicKey), std::end(out.publicKey)),
      .signature = Bytes(out.signature, out.signature + out.signatureSize)};
}

}  // namespace ostrel
