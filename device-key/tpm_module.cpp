// The TPM backend as a loadable module: TpmKeyStore behind the C boundary of
// tpm_module.h. Every exception stops here.
#include "tpm_module.h"

#include <cstring>
#include <memory>
#include <new>

#include "tpm_key_store.h"

struct OstrelTpmStore {
  ostrel::TpmKeyStore store;
};
// The key inside refers to the connection that its store owns, so freeKey must come before close
// of the store that made it.
struct OstrelTpmKey {
  std::unique_ptr<ostrel::SigningKey> key;
};

namespace {

// The size is checked before anything is written: 4096 bytes just fit, while 4097 give
// OSTREL_TPM_FAILED and leave `out` as it was.
int copyOut(const ostrel::Bytes& bytes, OstrelTpmBuffer* out) {
  if (bytes.size() > sizeof out->data) return OSTREL_TPM_FAILED;
  std::memcpy(out->data, bytes.data(), bytes.size());
  out->size = bytes.size();
  return OSTREL_TPM_OK;
}

template <class F>
auto guarded(F f, decltype(f()) failure) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    return failure;
  }
}

// When memory runs out the result is null, which callers across the boundary already take as
// failure; the key then stays in the parameter and is destroyed on return.
OstrelTpmKey* wrap(std::unique_ptr<ostrel::SigningKey> key) {
  return new (std::nothrow) OstrelTpmKey{std::move(key)};
}

constexpr OstrelTpmModule kModule{
    .open = [](const char* tcti) noexcept {
      // The store is built in place, since TpmKeyStore can be neither copied nor moved. No TPM is
      // contacted yet, so a pointer that is not null does not show that there is one; isAvailable
      // does.
      return guarded([&] { return new (std::nothrow) OstrelTpmStore{ostrel::TpmKeyStore(tcti)}; },
                     static_cast<OstrelTpmStore*>(nullptr));
    },
    .close = [](OstrelTpmStore* store) noexcept { delete store; },
    .isAvailable = [](OstrelTpmStore* store, int* available) noexcept {
      return guarded(
          [&] {
            *available = store->store.isAvailable() ? 1 : 0;
            // The cast makes the lambdas return int rather than the enum, without which they would
            // not convert to the function pointer in OstrelTpmModule.
            return static_cast<int>(OSTREL_TPM_OK);
          },
          OSTREL_TPM_FAILED);
    },
    .createKey = [](OstrelTpmStore* store, int compact, int protection, uint32_t flags) noexcept {
      // `protection` is cast without a range check here; TpmKeyStore::createKey throws for a value
      // other than afterFirstUnlockThisDeviceOnly and for flags other than 0, which comes out as
      // null.
      const ostrel::AccessControl access{.protection = static_cast<ostrel::Accessibility>(protection),
                                         .flags = flags};
      return guarded([&] { return wrap(store->store.createKey(compact != 0, access)); },
                     static_cast<OstrelTpmKey*>(nullptr));
    },
    .loadKey = [](OstrelTpmStore* store, const uint8_t* data, size_t size) noexcept {
      return guarded([&] { return wrap(store->store.loadKey({data, size})); },
                     static_cast<OstrelTpmKey*>(nullptr));
    },
    .dataRepresentation = [](const OstrelTpmKey* key, OstrelTpmBuffer* out) noexcept {
      return guarded([&] { return copyOut(key->key->dataRepresentation(), out); },
                     OSTREL_TPM_FAILED);
    },
    .publicKey = [](const OstrelTpmKey* key, OstrelTpmBuffer* out) noexcept {
      return guarded([&] { return copyOut(key->key->publicKey(), out); }, OSTREL_TPM_FAILED);
    },
    .signature = [](OstrelTpmKey* key, const uint8_t* message, size_t size,
                    OstrelTpmBuffer* out) noexcept {
      return guarded([&] { return copyOut(key->key->signature({message, size}), out); },
                     OSTREL_TPM_FAILED);
    },
    .freeKey = [](OstrelTpmKey* key) noexcept { delete key; },
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OstrelTpmModule* ostrel_tpm_module_v1() {
  return &kModule;
}
