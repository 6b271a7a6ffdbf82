// The TPM key store against software TPMs that the test harness starts.
#include "device-key/modules/tpm_key_store.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <tss2/tss2_mu.h>

#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

const std::string kTpm = OSTREL_TEST_TPM_TCTI;
const std::string kForeignTpm = OSTREL_TEST_FOREIGN_TPM_TCTI;
const std::string kLockoutTpm = OSTREL_TEST_LOCKOUT_TPM_TCTI;
const Bytes kMessage = {'h', 'e', 'l', 'l', 'o'};

Bytes createKeyData(const std::string& tcti) { return TpmKeyStore(tcti).create().value().keyFile; }

TPM2B_PUBLIC publicPart(const Bytes& keyFile) {
  TPM2B_PUBLIC pub{};
  changeKeyFile(keyFile, [&](TPM_KEY_FILE& f) {
    size_t offset = 0;
    ASSERT_EQ(Tss2_MU_TPM2B_PUBLIC_Unmarshal(ASN1_STRING_get0_data(f.pubkey),
                                             ASN1_STRING_length(f.pubkey), &offset, &pub),
              TSS2_RC_SUCCESS);
  });
  return pub;
}

TEST(TpmKeyStore, CreatesACompactP256SigningKeyInAStandardKeyFile) {
  TpmKeyStore store(kTpm);
  const auto key = store.create();
  ASSERT_TRUE(key.has_value());
  const Bytes point = key->publicKey;
  EXPECT_TRUE(isCompactRepresentable(point));
  EXPECT_NO_THROW(publicKeyFromX963(point));
  const Bytes data = key->keyFile;

  changeKeyFile(data, [](TPM_KEY_FILE& f) {
    char oid[32];
    OBJ_obj2txt(oid, sizeof oid, f.type, 1);
    EXPECT_STREQ(oid, "2.23.133.10.1.3");
    EXPECT_EQ(f.emptyAuth, 0xff);
    EXPECT_EQ(ASN1_INTEGER_get(f.parent), 0x40000001);
  });
  const TPMT_PUBLIC area = publicPart(data).publicArea;
  EXPECT_EQ(area.type, TPM2_ALG_ECC);
  EXPECT_EQ(area.nameAlg, TPM2_ALG_SHA256);
  EXPECT_EQ(area.objectAttributes, 0x00040472u);
  EXPECT_EQ(area.parameters.eccDetail.curveID, TPM2_ECC_NIST_P256);
  EXPECT_EQ(area.parameters.eccDetail.scheme.scheme, TPM2_ALG_ECDSA);
  EXPECT_EQ(area.parameters.eccDetail.scheme.details.ecdsa.hashAlg, TPM2_ALG_SHA256);
  EXPECT_EQ(area.authPolicy.size, 0);

  // A new key signs, with the public key that it was answered with.
  const SignedMessage signed_ = store.sign(data, kMessage);
  EXPECT_EQ(signed_.publicKey, point);
  EXPECT_TRUE(verifySignature(point, kMessage, signed_.signature));
}

TEST(TpmKeyStore, SignsWithTheSamePublicKeyEachTime) {
  const Bytes data = createKeyData(kTpm);
  TpmKeyStore store(kTpm);
  const Bytes publicKey = store.sign(data, kMessage).publicKey;
  for (const Bytes& message : {kMessage, Bytes{}, Bytes(10000, 0x5a)}) {
    const SignedMessage signed_ = store.sign(data, message);
    EXPECT_EQ(signed_.publicKey, publicKey);
    EXPECT_LE(signed_.signature.size(), 72u);
    EXPECT_TRUE(verifySignature(publicKey, message, signed_.signature));
  }
}

TEST(TpmKeyStore, RefusesBrokenTamperedAndForeignKeyData) {
  const Bytes data = createKeyData(kTpm);
  const auto flipLast = [](ASN1_OCTET_STRING* s) {
    Bytes b(ASN1_STRING_get0_data(s), ASN1_STRING_get0_data(s) + ASN1_STRING_length(s));
    b.back() ^= 1;
    ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size()));
  };
  Bytes trailing = data;
  trailing.push_back(0);
  const Bytes refused[] = {
      Bytes{},
      Bytes(data.begin(), data.end() - 1),
      trailing,
      Bytes(data.size(), 0x30),
      changeKeyFile(data, [&](TPM_KEY_FILE& f) { flipLast(f.privkey); }),
      changeKeyFile(data, [&](TPM_KEY_FILE& f) { flipLast(f.pubkey); }),
      changeKeyFile(data, [](TPM_KEY_FILE& f) { ASN1_INTEGER_set(f.parent, 0x81000001); }),
      changeKeyFile(data, [](TPM_KEY_FILE& f) { f.emptyAuth = -1; }),
      changeKeyFile(data,
                    [](TPM_KEY_FILE& f) {
                      ASN1_OBJECT_free(f.type);
                      f.type = OBJ_txt2obj("2.23.133.10.1.4", 1);  // an importable key
                    }),
  };
  TpmKeyStore store(kTpm);
  for (const Bytes& bad : refused) EXPECT_THROW(store.sign(bad, kMessage), KeyStoreError);
  TpmKeyStore foreign(kForeignTpm);
  EXPECT_THROW(foreign.sign(data, kMessage), KeyStoreError);
}

TEST(TpmKeyStore, LeavesNoTransientObjects) {
  {
    TpmKeyStore store(kTpm);
    const Bytes data = store.create().value().keyFile;
    EXPECT_EQ(transientObjects(kTpm), 0);
    store.sign(data, kMessage);
    EXPECT_EQ(transientObjects(kTpm), 0);
    Bytes tampered = data;
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_THROW(store.sign(tampered, kMessage), KeyStoreError);
  }
  EXPECT_EQ(transientObjects(kTpm), 0);
}

TEST(TpmKeyStore, UnreachableTpmIsNotAvailable) {
  const Bytes data = createKeyData(kTpm);
  for (const std::string tcti : {"device:/nonexistent/tpmrm0", "swtpm:path=/nonexistent/sock",
                                 "swtpm:host=127.0.0.1,port=1", "swtpm:host=::1,port=1"}) {
    SCOPED_TRACE(tcti);
    TpmKeyStore store(tcti);
    EXPECT_FALSE(store.create().has_value());
    EXPECT_THROW(store.sign(data, kMessage), KeyStoreError);
  }
}

// A name that is not a TPM connection is a fault of the build, not an
// answer that the machine has no TPM.
TEST(TpmKeyStore, UnknownConnectionIsAnError) {
  for (const std::string tcti :
       {"tabrmd:", "", "device:", "swtpm:", "swtpm:host=localhost,port=2321",
        "swtpm:host=127.0.0.1,port=99999", "mssim:host=127.0.0.1"}) {
    SCOPED_TRACE(tcti);
    TpmKeyStore store(tcti);
    EXPECT_THROW(store.create(), KeyStoreError);
  }
}

TEST(TpmKeyStore, SignsDuringDictionaryAttackLockout) {
  const Bytes data = createKeyData(kLockoutTpm);
  forceLockout(kLockoutTpm);
  ASSERT_TRUE(isLockedOut(kLockoutTpm));
  TpmKeyStore store(kLockoutTpm);
  const SignedMessage signed_ = store.sign(data, kMessage);
  EXPECT_TRUE(verifySignature(signed_.publicKey, kMessage, signed_.signature));
  const CreatedKey fresh = store.create().value();
  EXPECT_TRUE(
      verifySignature(fresh.publicKey, kMessage, store.sign(fresh.keyFile, kMessage).signature));
}

}  // namespace
}  // namespace ostrel
