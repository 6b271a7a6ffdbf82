#include "module_key_store.h"

#include <dlfcn.h>

#include "privilege.h"
#include "tpm_module.h"

namespace ostrel {
namespace {

// Gives back what the module holds (a key, the store), with the privileged
// group where it can be taken up, so that the TPM's objects are flushed; the
// module's memory is freed either way.
template <class Release>
void releaseWithGroup(Release release) noexcept {
  try {
    const PrivilegedGroup group;
    release();
  } catch (const KeyStoreError&) {
    release();
  }
}

class ModuleKey final : public SigningKey {
 public:
  ModuleKey(const OstrelTpmModule& module, OstrelTpmKey* key) : module_(module), key_(key) {}
  ~ModuleKey() override {
    releaseWithGroup([&] { module_.freeKey(key_); });
  }
  ModuleKey(const ModuleKey&) = delete;
  ModuleKey& operator=(const ModuleKey&) = delete;

  Bytes dataRepresentation() const override {
    return get([&](OstrelTpmBuffer* out) { return module_.dataRepresentation(key_, out); });
  }
  Bytes publicKey() const override {
    return get([&](OstrelTpmBuffer* out) { return module_.publicKey(key_, out); });
  }
  Bytes signature(std::span<const std::uint8_t> message) override {
    return get([&](OstrelTpmBuffer* out) {
      return module_.signature(key_, message.data(), message.size(), out);
    });
  }

 private:
  template <class Call>
  static Bytes get(Call call) {
    auto out = std::make_unique<OstrelTpmBuffer>();
    const PrivilegedGroup group;
    if (call(out.get()) != OSTREL_TPM_OK || out->size > sizeof out->data)
      throw KeyStoreError("key operation failed");
    return Bytes(out->data, out->data + out->size);
  }

  const OstrelTpmModule& module_;
  OstrelTpmKey* key_;
};

}  // namespace

ModuleKeyStore::ModuleKeyStore(std::string module, std::string tcti)
    : path_(std::move(module)), tcti_(std::move(tcti)) {}

ModuleKeyStore::~ModuleKeyStore() {
  if (store_) releaseWithGroup([&] { module_->close(store_); });
  // The module stays mapped: the process is about to end, and libraries that
  // it brought in (OpenSSL) register handlers that run at exit.
}

OstrelTpmStore* ModuleKeyStore::store() {
  if (!store_) {
    if (!handle_) {
      // An absolute path, so no search path is consulted.
      handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle_) throw KeyStoreError("cannot load the TPM module");
      using Entry = const OstrelTpmModule* (*)();
      const auto entry = reinterpret_cast<Entry>(::dlsym(handle_, "ostrel_tpm_module_v1"));
      module_ = entry ? entry() : nullptr;
      if (!module_) throw KeyStoreError("not a TPM module");
    }
    const PrivilegedGroup group;
    store_ = module_->open(tcti_.c_str());
    if (!store_) throw KeyStoreError("cannot open the TPM store");
  }
  return store_;
}

bool ModuleKeyStore::isAvailable() {
  OstrelTpmStore* s = store();
  int available = 0;
  const PrivilegedGroup group;
  if (module_->isAvailable(s, &available) != OSTREL_TPM_OK)
    throw KeyStoreError("TPM failed");
  return available != 0;
}

std::unique_ptr<SigningKey> ModuleKeyStore::createKey(bool compactRepresentable,
                                                      const AccessControl& access) {
  OstrelTpmStore* s = store();
  const PrivilegedGroup group;
  OstrelTpmKey* key = module_->createKey(s, compactRepresentable ? 1 : 0,
                                         static_cast<int>(access.protection), access.flags);
  if (!key) throw KeyStoreError("cannot create a key");
  return std::make_unique<ModuleKey>(*module_, key);
}

std::unique_ptr<SigningKey> ModuleKeyStore::loadKey(
    std::span<const std::uint8_t> dataRepresentation) {
  OstrelTpmStore* s = store();
  const PrivilegedGroup group;
  OstrelTpmKey* key = module_->loadKey(s, dataRepresentation.data(), dataRepresentation.size());
  if (!key) throw KeyStoreError("cannot load the key");
  return std::make_unique<ModuleKey>(*module_, key);
}

}  // namespace ostrel
