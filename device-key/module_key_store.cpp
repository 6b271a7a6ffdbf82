#include "device-key/module_key_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "common/descriptor.h"
#include "device-key/contract/tpm_module.h"
#include "device-key/contract/tpm_reach.h"
#include "device-key/watched_call.h"

namespace ostrel {
namespace {

// The child's time to start its call before the module's first deadline:
// the module's own start-up (OpenSSL) and its first command's preparation,
// none of which waits for the TPM (see kWorkLimit in the module).
constexpr std::chrono::milliseconds kStartLimit{30000};

}  // namespace

ModuleKeyStore::ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup group)
    : path_(std::move(module)),
      tcti_(std::move(tcti)),
      address_(parseTcti(tcti_)),
      group_(std::move(group)) {}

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

template <class Result, class Call>
int ModuleKeyStore::withTpm(Result& result, Call call) {
  const bool device = address_.kind == TpmAddress::Kind::device;
  int fd = -1;
  TpmReach reach = TpmReach::reached;
  if (device) {
    // Only opening the device needs the group; the open file carries the
    // access from then on.
    int error = 0;
    fd = group_.holding([&] {
      const int opened = ::open(address_.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      error = errno;
      return opened;
    });
    if (fd < 0) reach = reachOf(error);
  }
  Descriptor opened(fd);
  const OstrelTpmModule* tpm = nullptr;
  try {
    tpm = &module();
  } catch (const KeyStoreError&) {
    group_.giveUp();
    throw;
  }
  switch (reach) {
    case TpmReach::reached:
      break;
    case TpmReach::absent:
    case TpmReach::denied:
      return OSTREL_TPM_ABSENT;
    case TpmReach::failed:
      throw KeyStoreError("cannot open the TPM");
  }
  const auto watched = [&] {
    return callWatched(
        std::as_writable_bytes(std::span(&result, 1)), std::move(opened),
        [&](int watch, std::span<std::byte> out) {
          const OstrelTpmLink link{.device = fd, .tcti = tcti_.c_str(), .watch = watch};
          return call(*tpm, link, *reinterpret_cast<Result*>(out.data()));
        },
        kStartLimit);
  };
  // A software TPM's socket: the child connects with the group, as it is
  // when the child is made.
  if (!device) return group_.holding(watched);
  return watched();
}

std::optional<CreatedKey> ModuleKeyStore::create() {
  const auto out = std::make_unique<OstrelTpmCreated>();
  const int status =
      withTpm(*out, [](const OstrelTpmModule& tpm, const OstrelTpmLink& link,
                       OstrelTpmCreated& created) { return tpm.create(&link, &created); });
  if (status == OSTREL_TPM_ABSENT) return std::nullopt;
  if (status != OSTREL_TPM_OK || out->keyFileSize > sizeof out->keyFile)
    throw KeyStoreError("cannot create a key");
  return CreatedKey{.keyFile = Bytes(out->keyFile, out->keyFile + out->keyFileSize),
                    .publicKey = Bytes(std::begin(out->publicKey), std::end(out->publicKey))};
}

SignedMessage ModuleKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> message) {
  OstrelTpmSigned out{};
  const int status = withTpm(
      out, [&](const OstrelTpmModule& tpm, const OstrelTpmLink& link, OstrelTpmSigned& signed_) {
        return tpm.sign(&link, keyFile.data(), keyFile.size(), message.data(), message.size(),
                        &signed_);
      });
  if (status != OSTREL_TPM_OK || out.signatureSize > sizeof out.signature)
    throw KeyStoreError("cannot sign");
  return SignedMessage{.publicKey = Bytes(std::begin(out.publicKey), std::end(out.publicKey)),
                       .signature = Bytes(out.signature, out.signature + out.signatureSize)};
}

}  // namespace ostrel
