// Key attestation on the software TPMs that the test harness starts: the
// main and the second one hold EK certificates from CAs of the tests' own,
// the lockout one none. Credentials come from tpm2_makecredential (tpm2-tools,
// offline), which shares no code with the key store.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "device-key/modules/attestation/attestation.h"
#include "device-key/modules/attestation/certificate.h"
#include "device-key/modules/attestation/endorsement_chain.h"
#include "device-key/modules/attestation/endorsement_key.h"
#include "device-key/modules/attestation/tpm_nv.h"
#include "device-key/modules/signing/tpm_sign.h"
#include "device-key/modules/tpm/key_file.h"
#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/modules/tpm_key_store.h"
#include "device-key/p256/p256.h"
#include "device-key/p256/signature.h"
#include "testing/tpm_proxy.h"
#include "testing/tpm_test_support.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

const std::string kTpm = OSTREL_TEST_TPM_TCTI;
const std::string kForeignTpm = OSTREL_TEST_FOREIGN_TPM_TCTI;
const std::string kLockoutTpm = OSTREL_TEST_LOCKOUT_TPM_TCTI;
const std::string kChainTpm = OSTREL_TEST_CHAIN_TPM_TCTI;
const std::string kChainCa = OSTREL_TEST_CHAIN_CA;
const Bytes kChallenge = {'n', 'o', 'n', 'c', 'e'};
const std::string kProxySocket = OSTREL_TEST_PROXY_SOCKET;

Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Runs the shell command `line`, quietly.
void shell(const std::string& line) {
  const std::string quiet = line + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(quiet.c_str()), 0) << line;
}

// Runs a tpm2-tools command on the TPM `tcti`.
void tpm2(const std::string& tcti, const std::string& command) {
  shell("TPM2TOOLS_TCTI='" + tcti + "' " + command);
}

TEST(Attestation, EnrollAnswersAnAttestationKeyAndTheCertifiedEndorsementKey) {
  const auto enrollment = TpmKeyStore(kTpm).enroll();
  ASSERT_TRUE(enrollment.has_value());
  const TPMT_PUBLIC ak = publicOf(enrollment->attestationPublic);
  EXPECT_EQ(ak.type, TPM2_ALG_ECC);
  EXPECT_EQ(ak.objectAttributes, 0x00050472u);
  EXPECT_EQ(ak.parameters.eccDetail.scheme.scheme, TPM2_ALG_ECDSA);
  EXPECT_EQ(ak.parameters.eccDetail.curveID, TPM2_ECC_NIST_P256);

  // The EK of template L-1, whose key is its certificate's: the one that
  // swtpm_setup made persistent.
  const TPMT_PUBLIC ek = publicOf(enrollment->endorsementKey);
  EXPECT_EQ(ek.type, TPM2_ALG_RSA);
  EXPECT_EQ(ek.objectAttributes, 0x000300b2u);
  ASSERT_TRUE(enrollment->endorsementCertificate.has_value());
  const EkProfile& l1 = ekProfiles()[0];
  const TPMU_PUBLIC_ID key =
      certificateKey(*enrollment->endorsementCertificate, l1.templ.publicArea);
  EXPECT_EQ(Bytes(key.rsa.buffer, key.rsa.buffer + key.rsa.size),
            Bytes(ek.unique.rsa.buffer, ek.unique.rsa.buffer + ek.unique.rsa.size));
  EXPECT_EQ(certificateLength(*enrollment->endorsementCertificate),
            enrollment->endorsementCertificate->size());
  // It keeps no chain.
  EXPECT_TRUE(enrollment->endorsementChain.empty());
  EXPECT_EQ(transientObjects(kTpm), 0);

  // Each enrollment is a new attestation key of the same EK.
  const auto again = TpmKeyStore(kTpm).enroll();
  EXPECT_NE(again->attestationPublic, enrollment->attestationPublic);
  EXPECT_EQ(again->endorsementKey, enrollment->endorsementKey);
}

TEST(Attestation, ActivateRecoversOnlyACredentialForThisTpmAndThisKey) {
  TpmKeyStore store(kTpm);
  const auto enrollment = store.enroll().value();
  const Bytes secret(32, 0x42);
  const MadeCredential good =
      makeCredential(enrollment.endorsementKey, nameOfPublic(enrollment.attestationPublic), secret);
  EXPECT_EQ(store.activate(enrollment.attestationKey, good.blob, good.secret), secret);
  EXPECT_EQ(transientObjects(kTpm), 0);

  const auto foreign = TpmKeyStore(kForeignTpm).enroll().value();
  const auto other = store.enroll().value();
  const struct {
    const char* what;
    Bytes attestationKey;
    MadeCredential credential;
  } refused[] = {
      {"another TPM's EK", enrollment.attestationKey,
       makeCredential(foreign.endorsementKey, nameOfPublic(enrollment.attestationPublic), secret)},
      {"another key's name", enrollment.attestationKey,
       makeCredential(enrollment.endorsementKey, nameOfPublic(other.attestationPublic), secret)},
      {"another key", other.attestationKey, good},
      {"a truncated blob",
       enrollment.attestationKey,
       {Bytes(good.blob.begin(), good.blob.end() - 1), good.secret}},
      {"a blob too long",
       enrollment.attestationKey,
       {[&] {
          Bytes b = good.blob;
          b.push_back(0);
          return b;
        }(),
        good.secret}},
      {"a device key as the attestation key", TpmKeyStore(kTpm).create()->keyFile, good},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(store.activate(c.attestationKey, c.credential.blob, c.credential.secret),
                 KeyStoreError);
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
}

TEST(Attestation, CertifyAttestsTheKeyOverTheChallenge) {
  TpmKeyStore store(kTpm);
  const auto enrollment = store.enroll().value();
  const auto key = store.create().value();
  const Certification certified = store.certify(key.keyFile, enrollment.attestationKey, kChallenge);
  EXPECT_EQ(certified.publicKey, key.publicKey);
  EXPECT_TRUE(
      isCertificationOf(certified.attestation, nameOfPublic(certified.keyPublic), kChallenge));
  EXPECT_FALSE(
      isCertificationOf(certified.attestation, nameOfPublic(certified.keyPublic), Bytes{'x'}));
  EXPECT_TRUE(verifySignature(publicPoint(publicOf(enrollment.attestationPublic)),
                              certified.attestation, certified.signature));
  EXPECT_EQ(transientObjects(kTpm), 0);

  const auto foreignKey = TpmKeyStore(kForeignTpm).create().value();
  const struct {
    const char* what;
    Bytes keyFile;
    Bytes attestationKey;
    Bytes challenge;
  } refused[] = {
      {"an empty challenge", key.keyFile, enrollment.attestationKey, {}},
      {"a challenge too long", key.keyFile, enrollment.attestationKey, Bytes(33, 1)},
      {"the attestation key as the key", enrollment.attestationKey, enrollment.attestationKey,
       kChallenge},
      {"a device key as the attestation key", key.keyFile, key.keyFile, kChallenge},
      {"a key of another TPM", foreignKey.keyFile, enrollment.attestationKey, kChallenge},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(store.certify(c.keyFile, c.attestationKey, c.challenge), KeyStoreError);
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
}

// The lockout TPM holds no EK certificate and no persistent EK: the EK is
// derived from template L-1.
TEST(Attestation, ATpmWithoutACertificateHasTheDefaultEkAndNone) {
  const auto enrollment = TpmKeyStore(kLockoutTpm).enroll();
  ASSERT_TRUE(enrollment.has_value());
  EXPECT_FALSE(enrollment->endorsementCertificate.has_value());
  const TPMT_PUBLIC ek = publicOf(enrollment->endorsementKey);
  TPMT_PUBLIC withoutUnique = ek;
  withoutUnique.unique = ekProfiles()[0].templ.publicArea.unique;
  EXPECT_EQ(marshalledPublic(withoutUnique), marshalledPublic(ekProfiles()[0].templ.publicArea));
  EXPECT_EQ(ek.unique.rsa.size, 256);
  EXPECT_EQ(transientObjects(kLockoutTpm), 0);
}

// On the lockout TPM, which has no certificate of its own: the NV index
// `index` (an ECC P-256 EK's certificate) holding `certificate`, for as long
// as this lives.
class EccCertificate {
 public:
  EccCertificate(TPM2_HANDLE index, const Bytes& certificate) : index_(std::to_string(index)) {
    writeFile(file_, certificate);
    tpm2(kLockoutTpm, "tpm2_nvdefine -C p -s " + std::to_string(certificate.size()) +
                          " -a 'ppwrite|ppread|ownerread|authread|no_da|platformcreate' " + index_);
    tpm2(kLockoutTpm, "tpm2_nvwrite -C p -i " + file_.string() + " " + index_);
  }
  ~EccCertificate() {
    tpm2(kLockoutTpm, "tpm2_nvundefine -C p " + index_);
    fs::remove(file_);
  }

 private:
  std::string index_;
  fs::path file_ = fs::temp_directory_path() / ("ostrel-ek-" + std::to_string(::getpid()));
};

// A certificate for the P-256 key `point`, self-issued by a key of its own:
// the key store reads it and compares its key, and leaves its chain to the
// server.
Bytes certificateFor(const Bytes& point) {
  const EvpPkey subject = publicKeyFromX963(point);
  const EvpPkey issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, subject.get());
  X509_sign(cert, issuer.get(), EVP_sha256());
  Bytes der = toDer(i2d_X509, cert);
  X509_free(cert);
  return der;
}

// Of the ECC profiles, the low range's EK is used under its policy
// session, the high range's with its empty authorisation value.
TEST(Attestation, AnEccCertificateAloneChoosesTheEccEkAndAMismatchIsAFailure) {
  // The high range's EK is used with its authorisation value, which
  // dictionary-attack lockout refuses: out of the lockout that other tests
  // leave this TPM in.
  tpm2(kLockoutTpm, "tpm2_dictionarylockout -c");
  for (const EkProfile* profile : {&ekProfiles()[2], &ekProfiles()[3]}) {
    SCOPED_TRACE(profile->certificateIndex);
    // The EK of the profile's template on this TPM, as CreatePrimary makes it.
    Bytes point;
    {
      TpmEsys tpm(kLockoutTpm);
      ESYS_TR handle = ESYS_TR_NONE;
      TPM2B_PUBLIC* pub = nullptr;
      const TPM2B_SENSITIVE_CREATE sensitive{};
      const TPM2B_DATA outside{};
      const TPML_PCR_SELECTION pcrs{};
      checkTpm(Esys_CreatePrimary(tpm.esys(), ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD,
                                  ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &profile->templ, &outside,
                                  &pcrs, &handle, &pub, nullptr, nullptr, nullptr),
               "CreatePrimary");
      tpm.flush(handle);
      point = publicPoint(pub->publicArea);
      Esys_Free(pub);
    }
    {
      const Bytes certificate = certificateFor(point);
      const EccCertificate nv(profile->certificateIndex, certificate);
      const auto enrollment = TpmKeyStore(kLockoutTpm).enroll().value();
      EXPECT_EQ(enrollment.endorsementCertificate, certificate);
      const TPMT_PUBLIC ek = publicOf(enrollment.endorsementKey);
      EXPECT_EQ(ek.type, TPM2_ALG_ECC);
      EXPECT_EQ(ek.objectAttributes, profile->templ.publicArea.objectAttributes);
      // tpm2_makecredential's ECDH and KDFe, to the ECC EK.
      const Bytes secret(16, 0x17);
      const MadeCredential credential = makeCredential(
          enrollment.endorsementKey, nameOfPublic(enrollment.attestationPublic), secret);
      EXPECT_EQ(TpmKeyStore(kLockoutTpm)
                    .activate(enrollment.attestationKey, credential.blob, credential.secret),
                secret);
    }
    {
      const EvpPkey other(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      Bytes otherPoint(kX963Size);
      std::size_t length = 0;
      EVP_PKEY_get_octet_string_param(other.get(), "encoded-pub-key", otherPoint.data(),
                                      otherPoint.size(), &length);
      const EccCertificate nv(profile->certificateIndex, certificateFor(otherPoint));
      EXPECT_THROW(TpmKeyStore(kLockoutTpm).enroll(), KeyStoreError);
    }
    EXPECT_EQ(transientObjects(kLockoutTpm), 0);
    EXPECT_EQ(loadedSessions(kLockoutTpm), 0);
  }
}

// A key at the persistent EK's handle that is not the certificate's is not
// used: the EK is derived, and is the certificate's.
TEST(Attestation, APersistentKeyThatIsNotTheCertificatesIsNotUsed) {
  const auto before = TpmKeyStore(kTpm).enroll().value();
  tpm2(kTpm, "tpm2_evictcontrol -C o -c 0x81010001");
  tpm2(kTpm, "tpm2_createprimary -C e -G rsa2048 -c /tmp/ostrel-other-ek.ctx");
  tpm2(kTpm, "tpm2_evictcontrol -C o -c /tmp/ostrel-other-ek.ctx 0x81010001");
  tpm2(kTpm, "tpm2_flushcontext -t");
  const auto after = TpmKeyStore(kTpm).enroll().value();
  EXPECT_EQ(after.endorsementKey, before.endorsementKey);
  EXPECT_EQ(after.endorsementCertificate, before.endorsementCertificate);
  tpm2(kTpm, "tpm2_evictcontrol -C o -c 0x81010001");
  tpm2(kTpm, "tpm2_createek -c 0x81010001 -G rsa");
  fs::remove("/tmp/ostrel-other-ek.ctx");
  EXPECT_EQ(transientObjects(kTpm), 0);
}

// A device key that tpm2-tools made and wrote in its key file
// (tpm2_encodeobject), under the owner's standard storage key, with the name
// algorithm `nameAlg` as tpm2-tools names it.
Bytes toolsKeyFile(const std::string& nameAlg) {
  const fs::path dir =
      fs::temp_directory_path() / ("ostrel-tools-key-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  // Each tool leaves its sessions on a TPM without a resource manager.
  const auto tool = [](const std::string& command) {
    tpm2(kTpm, command);
    flushSessions(kTpm);
  };
  tool(
      "tpm2_createprimary -C o -g sha256 -G ecc256:aes128cfb -a "
      "'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt' -c " +
      d + "/parent.ctx");
  flushTransientObjects(kTpm);
  tool("tpm2_create -C " + d + "/parent.ctx -g " + nameAlg +
       " -G ecc256:ecdsa-sha256 -a "
       "'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|sign' "
       "-u " +
       d + "/key.pub -r " + d + "/key.priv");
  tool("tpm2_encodeobject -C " + d + "/parent.ctx -u " + d + "/key.pub -r " + d + "/key.priv -o " +
       d + "/key.pem");
  flushTransientObjects(kTpm);
  shell("openssl asn1parse -in " + d + "/key.pem -out " + d + "/key.der -noout");
  const Bytes der = readFile(dir / "key.der");
  fs::remove_all(dir);
  // tpm2-tools 5.4 writes emptyAuth false for a key without authorisation
  // unless it is told that the key has one (-p); later versions mend that.
  return changeKeyFile(der, [](TPM_KEY_FILE& file) { file.emptyAuth = 0xff; });
}

// Certify names a key by the key's own name algorithm; one that it cannot
// compute is refused before the TPM is asked.
TEST(Attestation, CertifyNamesAKeyByItsOwnNameAlgorithm) {
  TpmKeyStore store(kTpm);
  const auto enrollment = store.enroll().value();
  for (const auto& [nameAlg, id] :
       {std::pair{"sha256", TPM2_ALG_SHA256}, std::pair{"sha384", TPM2_ALG_SHA384},
        std::pair{"sha512", TPM2_ALG_SHA512}}) {
    SCOPED_TRACE(nameAlg);
    const Bytes keyFile = toolsKeyFile(nameAlg);
    const SignedMessage signed_ = store.sign(keyFile, kChallenge);
    const Certification certified = store.certify(keyFile, enrollment.attestationKey, kChallenge);
    EXPECT_EQ(certified.publicKey, signed_.publicKey);
    EXPECT_EQ(publicOf(certified.keyPublic).nameAlg, id);
    const Bytes name = nameOfPublic(certified.keyPublic);
    ASSERT_GE(name.size(), 2u);
    EXPECT_EQ(name[0] << 8 | name[1], id);
    EXPECT_TRUE(isCertificationOf(certified.attestation, name, kChallenge));
    EXPECT_EQ(transientObjects(kTpm), 0);
  }
  const Bytes sha1Key = toolsKeyFile("sha1");
  EXPECT_NO_THROW(store.sign(sha1Key, kChallenge));
  try {
    store.certify(sha1Key, enrollment.attestationKey, kChallenge);
    ADD_FAILURE() << "a key named by SHA-1 was certified";
  } catch (const KeyStoreError& e) {
    EXPECT_NE(std::string(e.what()).find("name algorithm"), std::string::npos) << e.what();
  }
  EXPECT_EQ(transientObjects(kTpm), 0);
}

// The ESYS objects of `tpm` that were made after `since`, still open: ESYS
// numbers its objects in the order it makes them.
int objectsOpenSince(TpmEsys& tpm, ESYS_TR since) {
  int open = 0;
  for (ESYS_TR object = since + 1; object < since + 256; ++object) {
    TPM2_HANDLE handle = 0;
    if (Esys_TR_GetTpmHandle(tpm.esys(), object, &handle) == TSS2_RC_SUCCESS) ++open;
  }
  return open;
}

// A failure in the search for the EK leaves no ESYS object open on the
// connection: the persistent EK's, which it reads after it made the
// object, is closed too.
TEST(Attestation, AFailedSearchForTheEkLeavesNoObjectOpen) {
  const std::string prefix = "swtpm:path=";
  ASSERT_EQ(kLockoutTpm.rfind(prefix, 0), 0u);
  // The lockout TPM's EK made persistent, for as long as this lives.
  struct PersistentEk {
    PersistentEk() { tpm2(kLockoutTpm, "tpm2_createek -c 0x81010001 -G rsa"); }
    ~PersistentEk() { tpm2(kLockoutTpm, "tpm2_evictcontrol -C o -c 0x81010001"); }
  } persistent;
  {
    harness::TpmProxy proxy(kLockoutTpm.substr(prefix.size()), kProxySocket);
    TpmEsys tpm(prefix + kProxySocket);
    ESYS_TR probe = ESYS_TR_NONE;
    checkTpm(Esys_TR_FromTPMPublic(tpm.esys(), 0x81010001, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                   &probe),
             "ReadPublic");
    const ESYS_TR before = probe;
    Esys_TR_Close(tpm.esys(), &probe);
    // StartAuthSession, GetCapability, ESYS's ReadPublic for the object,
    // and the ReadPublic under the audit session, which fails.
    proxy.arm({.fault = harness::TpmFault::busy, .index = 3, .code = TPM2_RC_FAILURE});
    EXPECT_THROW(EndorsementKey::find(tpm), KeyStoreError);
    const auto commands = proxy.commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[2], TPM2_CC_ReadPublic);
    EXPECT_EQ(commands[3], TPM2_CC_ReadPublic);
    EXPECT_EQ(objectsOpenSince(tpm, before), 0);
  }
  fs::remove(kProxySocket);
  EXPECT_EQ(transientObjects(kLockoutTpm), 0);
  EXPECT_EQ(loadedSessions(kLockoutTpm), 0);
}

// A blob of NV is split into the certificates at its start by their own
// lengths, and what follows them must be padding.
TEST(Attestation, CertificatesInSplitsABlobByEachCertificatesLength) {
  const EvpPkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Bytes point(kX963Size);
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key.get(), "encoded-pub-key", point.data(), point.size(),
                                  &length);
  const Bytes a = certificateFor(point), b = certificateFor(point);
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const struct {
    const char* what;
    Bytes blob;
    std::vector<Bytes> certificates;
  } split[] = {
      {"one", a, {a}},
      {"two and 0xFF padding", join({a, b, Bytes(77, 0xff)}), {a, b}},
      {"one and zeros", join({a, Bytes(3, 0)}), {a}},
      {"nothing", {}, {}},
      {"padding alone", Bytes(16, 0xff), {}},
  };
  for (const auto& c : split) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(certificatesIn(c.blob), c.certificates);
  }
  const struct {
    const char* what;
    Bytes blob;
  } refused[] = {
      {"padding between", join({a, Bytes(1, 0xff), b})},
      {"another byte after", join({a, Bytes{0x01}})},
      {"padding of another byte", join({a, Bytes(4, 0xfe)})},
      {"a certificate cut short", Bytes(a.begin(), a.end() - 1)},
      {"a second cut short", join({a, Bytes(b.begin(), b.begin() + 40)})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(certificatesIn(c.blob), KeyStoreError);
  }
}

// The chain TPM keeps the three intermediates between its CA's root and its
// EK certificate in NV (testing/ek-chain.sh): two in 0x01c00100, padded,
// none in 0x01c00101, which was never written, and one in 0x01c00102; what
// is at 0x01c00200, past the range, is not a certificate. Enroll answers
// the three in that order, and the EK certificate chains through them to
// the root alone, as it does not without them.
TEST(Attestation, EnrollAnswersTheChainThatTheTpmKeeps) {
  const auto enrollment = TpmKeyStore(kChainTpm).enroll().value();
  const std::vector<Bytes> intermediates = certificatesOfPem(kChainCa + "/intermediates.pem");
  ASSERT_EQ(intermediates.size(), 3u);
  EXPECT_EQ(enrollment.endorsementChain, intermediates);
  ASSERT_TRUE(enrollment.endorsementCertificate.has_value());
  EXPECT_TRUE(chainsTo(*enrollment.endorsementCertificate, enrollment.endorsementChain,
                       kChainCa + "/root.pem"));
  EXPECT_FALSE(chainsTo(*enrollment.endorsementCertificate, {}, kChainCa + "/root.pem"));
  EXPECT_EQ(transientObjects(kChainTpm), 0);
  EXPECT_EQ(loadedSessions(kChainTpm), 0);
}

// Enroll lists the NV indices of the EK certificates and of the chain in
// one GetCapability, and then reads only the indices that are there: two
// NV_ReadPublic (ESYS's, and ours under the audit session) and an NV_Read
// for each kNvReadChunk of what each holds.
TEST(Attestation, EnrollListsTheNvIndicesOnceAndReadsOnlyThoseThere) {
  const std::string prefix = "swtpm:path=";
  std::vector<std::uint32_t> commands;
  Enrollment enrollment;
  {
    harness::TpmProxy proxy(OSTREL_TEST_CHAIN_TPM_SOCKET, kProxySocket);
    proxy.arm({});
    enrollment = TpmKeyStore(prefix + kProxySocket).enroll().value();
    commands = proxy.commands();
  }
  fs::remove(kProxySocket);
  const auto count = [&](TPM2_CC code) {
    return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), code));
  };
  std::string all;
  for (const auto code : commands) all += harness::commandName(code) + " ";
  SCOPED_TRACE(all);
  // One for the storage key's rule, one for the TPM's maker (the TPM answers
  // one group of properties at a time: the two cannot be one), one for the
  // NV indices.
  EXPECT_EQ(count(TPM2_CC_GetCapability), 3u);
  // The software TPM's TPM_PT_MANUFACTURER, "IBM\0".
  EXPECT_EQ(enrollment.manufacturer, 0x49424d00u);
  // The EK certificate's index and the chain's three.
  EXPECT_EQ(count(TPM2_CC_NV_ReadPublic), 8u);
  const auto reads = [](std::size_t size) { return (size + kNvReadChunk - 1) / kNvReadChunk; };
  const std::vector<Bytes>& chain = enrollment.endorsementChain;
  ASSERT_EQ(chain.size(), 3u);
  const std::size_t nvReads = reads(enrollment.endorsementCertificate.value().size()) +
                              reads(chain[0].size() + chain[1].size() + 77) +
                              reads(chain[2].size());
  EXPECT_EQ(count(TPM2_CC_NV_Read), nvReads);
  // Those of an enrollment without a chain but the certificate's reads
  // (13), and the chain's.
  EXPECT_EQ(commands.size(), 13 + 6 + nvReads);
}

}  // namespace
}  // namespace ostrel
