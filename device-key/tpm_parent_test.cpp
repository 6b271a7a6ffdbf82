// The storage key that signing keys live under: the persistent one when it
// is the owner's standard key, else derived; with and without an owner
// authorisation. Through the fault proxy, which here only counts commands.
#include "tpm_parent.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "p256.h"
#include "tpm_key_store.h"
#include "tpm_proxy.h"
#include "tpm_test_support.h"

namespace ostrel {
namespace {

using testing::commandName;
using testing::TpmProxy;

const std::string kTpm = OSTREL_TEST_TPM_TCTI;
const std::string kProxied = "swtpm:path=" OSTREL_TEST_PROXY_SOCKET;
const Bytes kMessage = {'m'};

class StorageKeyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!ownerAuth.empty()) changeOwnerAuth(kTpm, ownerAuth, "");
    removePersistentKey(kTpm);
    flushTransientObjects(kTpm);
  }

  void setOwnerAuth(const std::string& auth) {
    changeOwnerAuth(kTpm, ownerAuth, auth);
    ownerAuth = auth;
  }

  // The names of the commands that `work` sends through the proxy.
  template <class Work>
  std::vector<std::string> commandsOf(Work work) {
    proxy.arm({});
    work();
    std::vector<std::string> names;
    for (const auto code : proxy.commands()) names.push_back(commandName(code));
    return names;
  }

  Bytes create() {
    TpmKeyStore store(kProxied);
    return store.createKey(true, AccessControl{})->dataRepresentation();
  }

  // Signs with `key` and checks the signature.
  void sign(const Bytes& key) {
    TpmKeyStore store(kProxied);
    const auto loaded = store.loadKey(key);
    EXPECT_TRUE(verifySignature(loaded->publicKey(), kMessage, loaded->signature(kMessage)));
  }

  static bool has(const std::vector<std::string>& names, const std::string& name) {
    return std::ranges::find(names, name) != names.end();
  }

  std::string ownerAuth;
  TpmProxy proxy{OSTREL_TEST_TPM_SOCKET, OSTREL_TEST_PROXY_SOCKET};
};

using Commands = std::vector<std::string>;

TEST_F(StorageKeyTest, OnlyTheOwnersStandardKeyIsTakenForIt) {
  struct Case {
    PersistentKey kind;
    bool accepted;
  };
  for (const auto [kind, accepted] : {Case{PersistentKey::standard, true},
                                      Case{PersistentKey::otherUnique, true},
                                      Case{PersistentKey::rsa, false},
                                      Case{PersistentKey::otherAttributes, false},
                                      Case{PersistentKey::child, false}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    makePersistentKey(kTpm, kind);
    TpmConnection tpm(kTpm);
    EXPECT_EQ(StorageKey::persistent(tpm) != nullptr, accepted);
  }
  removePersistentKey(kTpm);
  TpmConnection tpm(kTpm);
  EXPECT_EQ(StorageKey::persistent(tpm), nullptr);
}

TEST_F(StorageKeyTest, SignUsesThePersistentKeyWhenItIsTheOwners) {
  const Bytes key = create();  // made before the persistent key was there
  EXPECT_EQ(commandsOf([&] { sign(key); }),
            (Commands{"ReadPublic", "CreatePrimary", "Load", "FlushContext", "Sign",
                      "FlushContext"}));

  makePersistentKey(kTpm, PersistentKey::standard);
  EXPECT_EQ(commandsOf([&] { sign(key); }),
            (Commands{"ReadPublic", "ReadPublic", "Load", "Sign", "FlushContext"}));

  // Anything else there is passed over, and the key still signs.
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
  TpmKeyStore store(kProxied);
  EXPECT_TRUE(store.isAvailable());
  EXPECT_THROW(store.createKey(true, AccessControl{}), KeyStoreError);
  EXPECT_EQ(transientObjects(kTpm), 0);
}

TEST_F(StorageKeyTest, AKeyOfAnotherUniqueInputLoadsUnderTheDerivedKey) {
  const Bytes key = create();
  makePersistentKey(kTpm, PersistentKey::otherUnique);
  EXPECT_EQ(commandsOf([&] { sign(key); }),
            (Commands{"ReadPublic", "ReadPublic", "Load", "CreatePrimary", "Load", "FlushContext",
                      "Sign", "FlushContext"}));
}

}  // namespace
}  // namespace ostrel
