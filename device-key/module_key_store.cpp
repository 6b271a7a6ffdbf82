#include "device-key/module_key_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <memory>

#include "common/child.h"
#include "common/descriptor.h"
#include "device-key/contract/tpm_module.h"
#include "device-key/contract/tpm_opening.h"
#include "device-key/watched_call.h"

namespace ostrel {
namespace {

// The watched child's status when it cannot load the module; none of the
// module's own.
constexpr int kNoModule = -1;

}  // namespace

std::string signingModuleBeside(const std::string& module) {
  const auto slash = module.rfind('/');
  return module.substr(0, slash == std::string::npos ? 0 : slash + 1) + kSigningModuleName;
}

ModuleKeyStore::ModuleKeyStore(std::string module, std::string tcti, PrivilegedGroup& group)
    : path_(std::move(module)),
      signPath_(signingModuleBeside(path_)),
      tcti_(std::move(tcti)),
      address_(parseTcti(tcti_)) {
  if (address_.kind == TpmAddress::Kind::device) {
    // Only opening the device needs the group; the open file carries the
    // access from then on.
    int error = 0;
    device_ = Descriptor(group.holding([&] {
      const int opened = ::open(address_.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      error = errno;
      return opened;
    }));
    if (!device_) opening_ = openingOf(error);
  } else {
    // A software TPM's socket is connected to anew for each command, so a
    // run that held a group for it would hold the group throughout: a
    // socket is for the tests' builds, which are not installed setgid.
    refused_ = group.privileged();
  }
  group.giveUp();
}

ModuleKeyStore::~ModuleKeyStore() {
  if (device_) releaseApart(std::move(device_));
}

void releaseApart(Descriptor device) noexcept {
  // The child waits to be killed, which comes only after this process has
  // closed its copy, so that the child's is the last: it closes the device
  // as it ends, and this process is not the one that waits.
  const int fd = device.get();
  auto child = Child::fork(0, std::span(&fd, 1), [](auto, auto) {
    for (;;) ::pause();
    return 0;
  });
  device.reset();
  if (child) child->abandon();
}

const OstrelTpmModule& ModuleKeyStore::module(const std::string& path) {
  if (!module_) {
    // An absolute path, so no search path is consulted. The module stays
    // mapped: the process is about to end, and libraries that it brought in
    // (OpenSSL) register handlers that run at exit. The run makes one call,
    // so it loads one module.
    if (!handle_) handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw KeyStoreError("cannot load a TPM module");
    const auto entry =
        reinterpret_cast<OstrelTpmModuleEntry>(::dlsym(handle_, OSTREL_TPM_MODULE_ENTRY_NAME));
    module_ = entry ? entry() : nullptr;
    if (!module_) throw KeyStoreError("not a TPM module");
  }
  return *module_;
}

template <class Function, class Result, class Call>
int ModuleKeyStore::withTpm(const std::string& path, Function OstrelTpmModule::*function,
                            Result& result, Call call) {
  if (called_) throw KeyStoreError("a second TPM call");
  called_ = true;
  if (refused_) throw KeyStoreError("a TPM socket in a setgid run");
  switch (opening_) {
    case TpmOpening::reached:
      break;
    case TpmOpening::absent:
    case TpmOpening::denied:
      // A broken installation is not a machine without a TPM.
      (void)module(path);
      return OSTREL_TPM_ABSENT;
    case TpmOpening::failed:
      throw KeyStoreError("cannot open the TPM");
  }
  // The child loads the module itself: this process stays as small as it
  // started, which makes the fork cheaper, and the child's relocations and
  // OpenSSL's start-up write to pages of its own rather than to copies.
  const WatchedCall watched =
      callWatched(result, std::move(device_), [&](int watch, int kept, Result& out) {
        const OstrelTpmModule* tpm = nullptr;
        try {
          tpm = &module(path);
        } catch (const KeyStoreError&) {
          return kNoModule;
        }
        if (tpm->*function == nullptr) return kNoModule;
        const OstrelTpmTarget target{.device = kept, .tcti = tcti_.c_str(), .watch = watch};
        return call(*tpm, target, out);
      });
  switch (watched.failure) {
    case WatchedCall::Failure::none:
      if (watched.status == kNoModule) throw KeyStoreError("cannot load a TPM module");
      return watched.status;
    case WatchedCall::Failure::cannotStart:
      throw KeyStoreError("cannot start the TPM child");
    case WatchedCall::Failure::timedOut:
      throw KeyStoreError("the TPM did not answer in time");
    case WatchedCall::Failure::noAnswer:
      break;
  }
  throw KeyStoreError("the TPM child ended without an answer");
}

std::optional<CreatedKey> ModuleKeyStore::create() {
  const auto out = std::make_unique<OstrelTpmCreated>();
  const int status =
      withTpm(signPath_, &OstrelTpmModule::create, *out,
              [](const OstrelTpmModule& tpm, const OstrelTpmTarget& target,
                 OstrelTpmCreated& created) { return tpm.create(&target, &created); });
  if (status == OSTREL_TPM_ABSENT) return std::nullopt;
  if (status != OSTREL_TPM_OK) throw KeyStoreError("cannot create a key");
  return createdKeyOf(*out);
}

SignedMessage ModuleKeyStore::sign(std::span<const std::uint8_t> keyFile,
                                   std::span<const std::uint8_t> message) {
  OstrelTpmSigned out{};
  const int status = withTpm(
      signPath_, &OstrelTpmModule::sign, out,
      [&](const OstrelTpmModule& tpm, const OstrelTpmTarget& target, OstrelTpmSigned& signed_) {
        return tpm.sign(&target, keyFile.data(), keyFile.size(), message.data(), message.size(),
                        &signed_);
      });
  if (status != OSTREL_TPM_OK) throw KeyStoreError("cannot sign");
  return signedMessageOf(out);
}

std::optional<Enrollment> ModuleKeyStore::enroll() {
  const auto out = std::make_unique<OstrelTpmEnrolled>();
  const int status =
      withTpm(path_, &OstrelTpmModule::enroll, *out,
              [](const OstrelTpmModule& tpm, const OstrelTpmTarget& target,
                 OstrelTpmEnrolled& enrolled) { return tpm.enroll(&target, &enrolled); });
  if (status == OSTREL_TPM_ABSENT) return std::nullopt;
  if (status != OSTREL_TPM_OK) throw KeyStoreError("cannot enroll");
  return enrollmentOf(*out);
}

Bytes ModuleKeyStore::activate(std::span<const std::uint8_t> attestationKey,
                               std::span<const std::uint8_t> credentialBlob,
                               std::span<const std::uint8_t> encryptedSecret) {
  OstrelTpmActivated out{};
  const int status =
      withTpm(path_, &OstrelTpmModule::activate, out,
              [&](const OstrelTpmModule& tpm, const OstrelTpmTarget& target,
                  OstrelTpmActivated& activated) {
                return tpm.activate(&target, attestationKey.data(), attestationKey.size(),
                                    credentialBlob.data(), credentialBlob.size(),
                                    encryptedSecret.data(), encryptedSecret.size(), &activated);
              });
  if (status != OSTREL_TPM_OK) throw KeyStoreError("cannot activate");
  return credentialOf(out);
}

Certification ModuleKeyStore::certify(std::span<const std::uint8_t> keyFile,
                                      std::span<const std::uint8_t> attestationKey,
                                      std::span<const std::uint8_t> challenge) {
  const auto out = std::make_unique<OstrelTpmCertified>();
  const int status = withTpm(signPath_, &OstrelTpmModule::certify, *out,
                             [&](const OstrelTpmModule& tpm, const OstrelTpmTarget& target,
                                 OstrelTpmCertified& certified) {
                               return tpm.certify(&target, keyFile.data(), keyFile.size(),
                                                  attestationKey.data(), attestationKey.size(),
                                                  challenge.data(), challenge.size(), &certified);
                             });
  if (status != OSTREL_TPM_OK) throw KeyStoreError("cannot certify");
  return certificationOf(*out);
}

namespace {

// The first `size` bytes of `buffer`; a size past its room throws.
template <std::size_t N>
Bytes within(const std::uint8_t (&buffer)[N], std::size_t size) {
  if (size > N) throw KeyStoreError("a result past its room");
  return Bytes(buffer, buffer + size);
}

}  // namespace

Enrollment enrollmentOf(const OstrelTpmEnrolled& enrolled) {
  Enrollment out{
      .attestationKey = within(enrolled.attestationKey, enrolled.attestationKeySize),
      .attestationPublic = within(enrolled.attestationPublic, enrolled.attestationPublicSize),
      .endorsementKey = within(enrolled.endorsementKey, enrolled.endorsementKeySize),
      .endorsementCertificate = std::nullopt,
      .endorsementChain = {},
      .manufacturer = enrolled.manufacturer};
  if (enrolled.endorsementCertificateSize > 0)
    out.endorsementCertificate =
        within(enrolled.endorsementCertificate, enrolled.endorsementCertificateSize);
  if (enrolled.endorsementChainCount > std::size(enrolled.endorsementChainSizes))
    throw KeyStoreError("a chain past its room");
  std::size_t used = 0;
  for (std::size_t i = 0; i < enrolled.endorsementChainCount; ++i) {
    const std::size_t size = enrolled.endorsementChainSizes[i];
    if (size > sizeof enrolled.endorsementChain - used)
      throw KeyStoreError("a chain past its room");
    out.endorsementChain.emplace_back(enrolled.endorsementChain + used,
                                      enrolled.endorsementChain + used + size);
    used += size;
  }
  return out;
}

Bytes credentialOf(const OstrelTpmActivated& activated) {
  return within(activated.credential, activated.credentialSize);
}

Certification certificationOf(const OstrelTpmCertified& certified) {
  return Certification{
      .attestation = within(certified.attestation, certified.attestationSize),
      .signature = within(certified.signature, certified.signatureSize),
      .keyPublic = within(certified.keyPublic, certified.keyPublicSize),
      .publicKey = Bytes(std::begin(certified.publicKey), std::end(certified.publicKey))};
}

CreatedKey createdKeyOf(const OstrelTpmCreated& created) {
  return CreatedKey{.keyFile = within(created.keyFile, created.keyFileSize),
                    .publicKey = Bytes(std::begin(created.publicKey), std::end(created.publicKey))};
}

SignedMessage signedMessageOf(const OstrelTpmSigned& signed_) {
  return SignedMessage{
      .publicKey = Bytes(std::begin(signed_.publicKey), std::end(signed_.publicKey)),
      .signature = within(signed_.signature, signed_.signatureSize)};
}

}  // namespace ostrel
