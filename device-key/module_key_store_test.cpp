#include "device-key/module_key_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/descriptor.h"
#include "device-key/contract/tpm_module.h"

namespace ostrel {
namespace {

// The modules, each loaded once for the tests and kept, as the program
// keeps the one it loads.
const OstrelTpmModule& loadModule(const std::string& path) {
  static std::map<std::string, void*> handles;
  void*& handle = handles[path];
  if (!handle) handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw std::runtime_error(::dlerror());
  const auto entry =
      reinterpret_cast<OstrelTpmModuleEntry>(::dlsym(handle, OSTREL_TPM_MODULE_ENTRY_NAME));
  if (!entry) throw std::runtime_error("no entry");
  return *entry();
}

const OstrelTpmModule& attestationModule() { return loadModule(OSTREL_TEST_ATTESTATION_MODULE); }
const OstrelTpmModule& signingModule() {
  return loadModule(signingModuleBeside(OSTREL_TEST_ATTESTATION_MODULE));
}

// The signing module answers "create", "sign" and "certify", and the TPM
// module key attestation's "enroll" and "activate":
// a run loads only the one that its call is in.
TEST(TpmModule, SigningIsTheSigningModulesAlone) {
  const OstrelTpmModule& tpm = attestationModule();
  const OstrelTpmModule& sign = signingModule();
  EXPECT_EQ(tpm.sign, nullptr);
  EXPECT_EQ(tpm.create, nullptr);
  EXPECT_NE(tpm.enroll, nullptr);
  EXPECT_NE(tpm.activate, nullptr);
  EXPECT_EQ(tpm.certify, nullptr);
  EXPECT_NE(sign.sign, nullptr);
  EXPECT_NE(sign.create, nullptr);
  EXPECT_EQ(sign.enroll, nullptr);
  EXPECT_EQ(sign.activate, nullptr);
  EXPECT_NE(sign.certify, nullptr);
  EXPECT_EQ(signingModuleBeside("/usr/lib/ostrel/ostrel-device-key-attestation.so"),
            "/usr/lib/ostrel/ostrel-device-key-signing.so");
}

// The device stays its caller's, who hands the result on before letting it
// go: the module closes it on no path, failure included (here /dev/null,
// which answers no command).
TEST(TpmModule, LeavesTheDeviceOpen) {
  const OstrelTpmModule& module = signingModule();
  const Descriptor device(::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(device);
  const OstrelTpmTarget target{.device = device.get(), .tcti = "", .watch = -1};
  OstrelTpmCreated created{};
  EXPECT_EQ(module.create(&target, &created), OSTREL_TPM_FAILED);
  EXPECT_GE(::fcntl(device.get(), F_GETFD), 0);
  const std::uint8_t message[] = {1, 2, 3};
  OstrelTpmSigned signed_{};
  EXPECT_EQ(module.sign(&target, message, sizeof message, message, sizeof message, &signed_),
            OSTREL_TPM_FAILED);
  EXPECT_GE(::fcntl(device.get(), F_GETFD), 0);
}

// A software TPM's socket is connected to for each command, which a setgid
// run would do with its group: such a run refuses the socket before it
// connects. Played by root with an effective group of another (setresgid),
// as the kernel starts a setgid program.
TEST(ModuleKeyStore, ASetgidRunRefusesATpmSocketBeforeConnecting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start with a group set";
  char folder[] = "/tmp/module_key_store_test.XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  const std::string path = std::string(folder) + "/tpm.sock";
  const Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t other = ::getgid() == 1 ? 2 : 1;
    if (::setresgid(static_cast<gid_t>(-1), other, static_cast<gid_t>(-1)) != 0) ::_exit(10);
    PrivilegedGroup group = PrivilegedGroup::setAside();
    ModuleKeyStore store(OSTREL_TEST_ATTESTATION_MODULE, "swtpm:path=" + path, group);
    try {
      store.create();
    } catch (const KeyStoreError&) {
      gid_t real, effective, saved;
      ::getresgid(&real, &effective, &saved);
      // Refused, with the group given up for good.
      ::_exit(real == effective && effective == saved ? 0 : 11);
    }
    ::_exit(12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Descriptor connected(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_FALSE(connected) << "the run connected to the TPM's socket";
  ::unlink(path.c_str());
  ::rmdir(folder);
}

// The chain crosses the boundary as its certificates one after another and
// their sizes; sizes past the room of either are a failure, not a read past
// it.
TEST(ModuleKeyStore, TheChainIsSplitByItsSizesWithinItsRoom) {
  const auto enrolled = std::make_unique<OstrelTpmEnrolled>();
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  std::memcpy(enrolled->endorsementChain, bytes, sizeof bytes);
  enrolled->endorsementChainCount = 3;
  enrolled->endorsementChainSizes[0] = 1;
  enrolled->endorsementChainSizes[1] = 0;
  enrolled->endorsementChainSizes[2] = 5;
  EXPECT_EQ(enrollmentOf(*enrolled).endorsementChain,
            (std::vector<Bytes>{{1}, {}, {2, 3, 4, 5, 6}}));
  enrolled->endorsementChainCount = 0;
  EXPECT_TRUE(enrollmentOf(*enrolled).endorsementChain.empty());

  enrolled->endorsementChainCount = OSTREL_TPM_CHAIN_CERTIFICATES_MAX + 1;
  EXPECT_THROW(enrollmentOf(*enrolled), KeyStoreError);
  enrolled->endorsementChainCount = 2;
  enrolled->endorsementChainSizes[0] = OSTREL_TPM_CHAIN_MAX;
  enrolled->endorsementChainSizes[1] = 0;
  EXPECT_EQ(enrollmentOf(*enrolled).endorsementChain.front().size(),
            std::size_t{OSTREL_TPM_CHAIN_MAX});
  enrolled->endorsementChainSizes[1] = 1;
  EXPECT_THROW(enrollmentOf(*enrolled), KeyStoreError);
  enrolled->endorsementChainSizes[0] = SIZE_MAX;
  EXPECT_THROW(enrollmentOf(*enrolled), KeyStoreError);
}

}  // namespace
}  // namespace ostrel
