// The storage key that signing keys live under: for "sign" the persistent
// one when a key loads under it, else derived; for "create" derived, or the
// persistent one when it is the owner's standard key and the owner hierarchy
// has an authorisation. Through the fault proxy, which here only counts
// commands.
#include "device-key/modules/tpm/storage_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "device-key/modules/attestation/tpm_esys.h"
#include "device-key/modules/tpm_key_store.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/main_tpm_test.h"
#include "testing/tpm_proxy.h"

namespace ostrel {
namespace {

using harness::commandName;
using harness::TpmProxy;

const std::string kProxied = "swtpm:path=" OSTREL_TEST_PROXY_SOCKET;
const Bytes kMessage = {'m'};

class StorageKeyTest : public MainTpmTest {
 protected:
  // The names of the commands that `work` sends through the proxy.
  template <class Work>
  std::vector<std::string> commandsOf(Work work) {
    proxy.arm({});
    work();
    return proxyCommands();
  }

  static Bytes create() { return TpmKeyStore(kProxied).create().value().keyFile; }

  // Signs with `key` and checks the signature.
  static void sign(const Bytes& key) {
    const SignedMessage signed_ = TpmKeyStore(kProxied).sign(key, kMessage);
    EXPECT_TRUE(verifySignature(signed_.publicKey, kMessage, signed_.signature));
  }

  std::vector<std::string> proxyCommands() const {
    std::vector<std::string> names;
    for (const auto code : proxy.commands()) names.push_back(commandName(code));
    return names;
  }

  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::find(names, name) != names.end();
  }

  TpmProxy proxy{OSTREL_TEST_TPM_SOCKET, OSTREL_TEST_PROXY_SOCKET};
};

using Commands = std::vector<std::string>;

TEST_F(StorageKeyTest, OnlyTheOwnersStandardKeyIsTakenForIt) {
  struct Case {
    PersistentKey kind;
    bool accepted;
  };
  for (const auto [kind, accepted] :
       {Case{PersistentKey::standard, true}, Case{PersistentKey::otherUnique, true},
        Case{PersistentKey::rsa, false}, Case{PersistentKey::otherAttributes, false},
        Case{PersistentKey::child, false}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    makePersistentKey(kTpm, kind);
    TpmEsys tpm(kTpm);
    EXPECT_EQ(persistentStorageKey(tpm.sys()),
              accepted ? PersistentStorageKey::ownersStandard : PersistentStorageKey::other);
  }
  removePersistentKey(kTpm);
  TpmEsys tpm(kTpm);
  EXPECT_EQ(persistentStorageKey(tpm.sys()), PersistentStorageKey::none);
}

TEST_F(StorageKeyTest, SignUsesThePersistentKeyWhenTheKeyLoadsUnderIt) {
  const Bytes key = create();  // made before the persistent key was there
  EXPECT_EQ(commandsOf([&] { sign(key); }),
            (Commands{"Load", "CreatePrimary", "Load", "FlushContext", "Sign", "FlushContext"}));

  makePersistentKey(kTpm, PersistentKey::standard);
  EXPECT_EQ(commandsOf([&] { sign(key); }), (Commands{"Load", "Sign", "FlushContext"}));

  // Under anything else there the key does not load; it is loaded under the
  // derived key, and still signs.
  for (const auto kind : {PersistentKey::otherUnique, PersistentKey::rsa,
                          PersistentKey::otherAttributes, PersistentKey::child}) {
    SCOPED_TRACE(static_cast<int>(kind));
    makePersistentKey(kTpm, kind);
    EXPECT_TRUE(has(commandsOf([&] { sign(key); }), "CreatePrimary"));
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
}

TEST_F(StorageKeyTest, CreateDerivesTheKeyWhileTheOwnerHasNoAuthorisation) {
  makePersistentKey(kTpm, PersistentKey::standard);
  Bytes key;
  const Commands sent = commandsOf([&] { key = create(); });
  EXPECT_EQ(sent.front(), "GetCapability");
  EXPECT_TRUE(has(sent, "CreatePrimary"));
  // The key loads under the persistent key and without it.
  sign(key);
  removePersistentKey(kTpm);
  sign(key);
}

TEST_F(StorageKeyTest, WithAnOwnerAuthorisationThePersistentKeyServesBoth) {
  const Bytes earlier = create();
  makePersistentKey(kTpm, PersistentKey::standard);
  setOwnerAuth("owner secret");

  Bytes key;
  EXPECT_FALSE(has(commandsOf([&] { key = create(); }), "CreatePrimary"));
  const Commands signing = commandsOf([&] {
    sign(key);
    sign(earlier);
  });
  EXPECT_FALSE(has(signing, "CreatePrimary"));

  // Keys made under the persistent key load under the derived one too.
  removePersistentKey(kTpm, ownerAuth);
  setOwnerAuth("");
  sign(key);
}

TEST_F(StorageKeyTest, WithAnOwnerAuthorisationAndNoPersistentKeyCreateFails) {
  setOwnerAuth("owner secret");
  EXPECT_THROW(TpmKeyStore(kProxied).create(), KeyStoreError);
  EXPECT_EQ(transientObjects(kTpm), 0);
}

// "create" checks the persistent key before it makes keys under it: a key
// answered under a wrong one would not load under the owner's key later.
TEST_F(StorageKeyTest, WithAnOwnerAuthorisationCreateRefusesAPersistentKeyNotTheOwners) {
  for (const auto kind :
       {PersistentKey::rsa, PersistentKey::otherAttributes, PersistentKey::child}) {
    SCOPED_TRACE(static_cast<int>(kind));
    makePersistentKey(kTpm, kind, ownerAuth);
    if (ownerAuth.empty()) setOwnerAuth("owner secret");
    proxy.arm({});
    EXPECT_THROW(create(), KeyStoreError);
    EXPECT_FALSE(has(proxyCommands(), "Create"));
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
}

TEST_F(StorageKeyTest, AKeyOfAnotherUniqueInputLoadsUnderTheDerivedKey) {
  const Bytes key = create();
  makePersistentKey(kTpm, PersistentKey::otherUnique);
  EXPECT_EQ(commandsOf([&] { sign(key); }),
            (Commands{"Load", "CreatePrimary", "Load", "FlushContext", "Sign", "FlushContext"}));
}

// Key attestation keeps the same rule: enroll makes its attestation key as
// create makes a device key, and activate loads it as sign loads one.
TEST_F(StorageKeyTest, EnrollAndActivateFollowTheSameRule) {
  const auto activated = [&](const Enrollment& enrollment) {
    const Bytes secret(32, 0x42);
    const MadeCredential credential = makeCredential(
        enrollment.endorsementKey, nameOfPublic(enrollment.attestationPublic), secret);
    return commandsOf([&] {
      EXPECT_EQ(TpmKeyStore(kProxied).activate(enrollment.attestationKey, credential.blob,
                                               credential.secret),
                secret);
    });
  };
  const Enrollment derived = TpmKeyStore(kProxied).enroll().value();
  EXPECT_TRUE(has(activated(derived), "CreatePrimary"));

  makePersistentKey(kTpm, PersistentKey::standard);
  EXPECT_FALSE(has(activated(derived), "CreatePrimary"));
  setOwnerAuth("owner secret");
  std::optional<Enrollment> underPersistent;
  EXPECT_FALSE(
      has(commandsOf([&] { underPersistent = TpmKeyStore(kProxied).enroll(); }), "CreatePrimary"));
  EXPECT_FALSE(has(activated(underPersistent.value()), "CreatePrimary"));

  removePersistentKey(kTpm, ownerAuth);
  EXPECT_THROW(TpmKeyStore(kProxied).enroll(), KeyStoreError);
  EXPECT_EQ(transientObjects(kTpm), 0);
}

}  // namespace
}  // namespace ostrel
