// The endorsement key that "enroll" answers, as the check reads it, on two
// real EK certificates of STMicroelectronics TPMs and the makers' set of
// the source tree; the TPM's maker as the certificates and enroll name it.
#include "check/endorsement.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "check/test_certificates.h"
#include "device-key/actions.h"
#include "testing/scratch_folder.h"

namespace ostrel::check {
namespace {

using namespace real;

const std::string kStmRsaIntermediate =
    "CN=STM TPM EK Intermediate CA 05,O=STMicroelectronics NV,C=CH";
const std::string kStmEccIntermediate =
    "CN=STM TPM ECC Intermediate CA 01,O=STMicroelectronics NV,C=CH";
const std::string kStmRsaRoot = "CN=STM TPM EK Root CA,O=STMicroelectronics NV,C=CH";
const std::string kStmEccRoot = "CN=STM TPM ECC Root CA 01,O=STMicroelectronics NV,C=CH";
// Files of the makers' set.
const std::string kGlobalSignFile = "roots/STM_GlobalSign_Trusted_Platform_Module_Root_CA.pem";
const std::string kStmRsaRootFile = "roots/STM_STM_TPM_EK_Root_CA.pem";
const std::string kStmEccRootFile = "roots/STM_STM_TPM_ECC_Root_CA_01.pem";
const std::string kStmRsaIntermediateFile = "intermediates/STM_STM_TPM_EK_Intermediate_CA_05.pem";
const std::string kStmEccIntermediateFile = "intermediates/STM_STM_TPM_ECC_Intermediate_CA_01.pem";
const std::string kGlobalSignRoot =
    "CN=GlobalSign Trusted Platform Module Root CA,O=GlobalSign,OU=GlobalSign Trusted Computing "
    "Certificate Authority";

X509Ptr parsed(const Bytes& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Endorsement, TheRealCertificatesNameTheirTpm) {
  for (const Bytes& der : {rsaCertificate(), eccCertificate()}) {
    const X509Ptr certificate = parsed(der);
    ASSERT_TRUE(certificate);
    const auto tpm = tpmName(certificate.get());
    ASSERT_TRUE(tpm);
    EXPECT_EQ(tpm->manufacturer, "STM");
    EXPECT_EQ(tpm->model, "ST33HTPHAHB4");
    EXPECT_EQ(tpm->version, "00490004");
  }
}

// With the makers' set, each reaches its maker's root through the set's
// intermediate, which ends no path.
TEST(Endorsement, TheRealCertificatesReachTheMakersSet) {
  const MakersSet makers = MakersSet::read(kMakers);
  ASSERT_GT(makers.size(), 0U) << kMakers;
  const struct {
    Bytes der;
    TPMI_ALG_PUBLIC type;
    const char* kind;
    std::string issuer;
    std::string anchor;
  } cases[] = {
      {rsaCertificate(), TPM2_ALG_RSA, "RSA 2048", kStmRsaIntermediate, kStmRsaRoot},
      {eccCertificate(), TPM2_ALG_ECC, "ECC P-256", kStmEccIntermediate, kStmEccRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto attestation = attest(endorsementKey(c.type, c.der), c.der, {}, kMakers);
    ASSERT_TRUE(attestation);
    EXPECT_EQ(attestation->endorsementKey, c.kind);
    EXPECT_EQ(attestation->chainCertificates, 0U);
    ASSERT_TRUE(attestation->certificate);
    const EndorsementCertificate& certificate = *attestation->certificate;
    EXPECT_EQ(certificate.issuer, c.issuer);
    ASSERT_TRUE(certificate.tpm);
    EXPECT_EQ(certificate.tpm->manufacturer, "STM");
    EXPECT_EQ(certificate.makers, kMakers);
    EXPECT_EQ(certificate.makersCertificates, makers.size());
    EXPECT_EQ(certificate.reach.kind, ChainReach::Kind::reached) << certificate.reach.reason;
    EXPECT_EQ(certificate.reach.name, c.anchor);
  }
}

// With GlobalSign's root alone in the set, the RSA certificate reaches it
// only through the chain that a TPM may hold (STM's intermediate and root),
// which is never trusted on its own; the ECC one, whose root's issuer is
// not at hand, ends there.
TEST(Endorsement, TheChainOfTheTpmLeadsToTheSet) {
  const harness::ScratchFolder roots("endorsement_test");
  roots.write(kGlobalSignFile, fileText(kMakers + "/" + kGlobalSignFile));
  const MakersSet set = MakersSet::read(roots.path());
  ASSERT_EQ(set.size(), 1U);
  const auto chainOf = [](std::initializer_list<std::string> files) {
    std::vector<X509Ptr> chain;
    for (const std::string& file : files) chain.push_back(parsed(makersCertificate(file)));
    return chain;
  };
  const X509Ptr rsa = parsed(rsaCertificate());
  const X509Ptr ecc = parsed(eccCertificate());

  ChainReach r = reach(rsa.get(), chainOf({kStmRsaIntermediateFile, kStmRsaRootFile}), set);
  EXPECT_EQ(r.kind, ChainReach::Kind::reached) << r.reason;
  EXPECT_EQ(r.name, kGlobalSignRoot);

  r = reach(rsa.get(), {}, set);
  EXPECT_EQ(r.kind, ChainReach::Kind::outside);
  EXPECT_EQ(r.name, kStmRsaIntermediate);
  EXPECT_EQ(r.reason, "unable to get local issuer certificate");

  // The chain alone, with nothing in the set: a root that is not trusted.
  r = reach(rsa.get(), chainOf({kStmRsaIntermediateFile, kStmRsaRootFile, kGlobalSignFile}),
            MakersSet::read("/nonexistent"));
  EXPECT_EQ(r.kind, ChainReach::Kind::outside);
  EXPECT_EQ(r.name, kGlobalSignRoot);

  r = reach(ecc.get(), chainOf({kStmEccIntermediateFile, kStmEccRootFile}), set);
  EXPECT_EQ(r.kind, ChainReach::Kind::outside);
  EXPECT_EQ(r.name,
            "CN=GlobalSign Trusted Platform Module ECC Root CA,O=GlobalSign,OU=GlobalSign "
            "Trusted Computing Certificate Authority");

  // Given through enroll's answer, the chain is counted.
  const Bytes der = rsaCertificate();
  const auto attestation = attest(endorsementKey(TPM2_ALG_RSA, der), der,
                                  std::vector<Bytes>{makersCertificate(kStmRsaIntermediateFile),
                                                     makersCertificate(kStmRsaRootFile)},
                                  roots.path());
  ASSERT_TRUE(attestation && attestation->certificate);
  EXPECT_EQ(attestation->chainCertificates, 2U);
  EXPECT_EQ(attestation->certificate->reach.kind, ChainReach::Kind::reached);
  EXPECT_EQ(attestation->certificate->reach.name, kGlobalSignRoot);
}

// A certificate whose signature is not its issuer's fails, at itself.
TEST(Endorsement, ACertificateThatDoesNotVerifyFails) {
  Bytes der = rsaCertificate();
  der.back() ^= 1;  // in its signature
  const X509Ptr certificate = parsed(der);
  ASSERT_TRUE(certificate);
  const ChainReach r = reach(certificate.get(), {}, MakersSet::read(kMakers));
  EXPECT_EQ(r.kind, ChainReach::Kind::failed);
  EXPECT_EQ(r.reason, "certificate signature failure");
  EXPECT_EQ(r.name, "");  // the EK certificate's subject is empty
}

// What the helper must not answer is no attestation at all: the check
// calls the helper broken.
TEST(Endorsement, WhatTheHelperMustNotAnswer) {
  const Bytes rsa = rsaCertificate();
  const Bytes ecc = eccCertificate();
  const Bytes rsaKey = endorsementKey(TPM2_ALG_RSA, rsa);
  const Bytes padded = paddedRsaCertificate();
  Bytes ecc384Key = endorsementKey(TPM2_ALG_ECC, ecc);
  auto area = unmarshalled(std::span<const std::uint8_t>(ecc384Key), Tss2_MU_TPMT_PUBLIC_Unmarshal);
  ASSERT_TRUE(area);
  area->parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
  ecc384Key = marshalledPublic(*area);
  const struct {
    const char* what;
    Bytes key;
    std::optional<Bytes> certificate;
    std::vector<Bytes> chain;
  } cases[] = {
      {"the certificate with its padding", rsaKey, padded, {}},
      {"a certificate of another key", rsaKey, ecc, {}},
      {"a certificate of another key of the same kind", endorsementKey(TPM2_ALG_ECC, ecc), rsa, {}},
      {"a certificate that is not one", rsaKey, Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, {}},
      {"a chain with bytes that are not a certificate", rsaKey, rsa, {rsa, Bytes{1, 2, 3}}},
      {"a chain certificate with bytes after it", rsaKey, std::nullopt, {padded}},
      {"a public area that is not one", Bytes{0x00, 0x01}, rsa, {}},
      {"a public area with bytes after it",
       [&] {
         Bytes key = rsaKey;
         key.push_back(0);
         return key;
       }(),
       rsa,
       {}},
      {"an EK of another curve", ecc384Key, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(attest(c.key, c.certificate, c.chain, kMakers));
  }
  // The same without the fault, for contrast.
  EXPECT_TRUE(
      attest(rsaKey, rsa, std::vector<Bytes>{makersCertificate(kStmRsaIntermediateFile)}, kMakers));
  const auto uncertified = attest(rsaKey, std::nullopt, {}, kMakers);
  ASSERT_TRUE(uncertified);
  EXPECT_EQ(uncertified->endorsementKey, "RSA 2048");
  EXPECT_FALSE(uncertified->certificate);
}

// A certificate of `subject` for `key`, issued by `issuer` (its name and
// key), a CA's where `ca`; valid for a day from now.
X509Ptr madeCertificate(const std::string& subject, EVP_PKEY* key, X509_NAME* issuerName,
                        EVP_PKEY* issuerKey, bool ca) {
  X509Ptr certificate(X509_new());
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_set_subject_name(certificate.get(), name);
  X509_set_issuer_name(certificate.get(), issuerName ? issuerName : name);
  X509_NAME_free(name);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
  X509_set_pubkey(certificate.get(), key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, nullptr, certificate.get(), nullptr, nullptr, 0);
  X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints,
                                                    ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(certificate.get(), constraints, -1);
  X509_EXTENSION_free(constraints);
  X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return certificate;
}

// The longest path that the check follows is the verifier's
// (MAX_INTERMEDIATES of node/certificates.cjs, which CMake reads for
// both): a root, that many intermediates and an EK certificate reach the
// root; one intermediate more is too long.
TEST(Endorsement, ThePathsLengthIsTheVerifiers) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Bio = std::unique_ptr<BIO, decltype(&BIO_free_all)>;
  for (const int intermediates : {OSTREL_MAX_INTERMEDIATES, OSTREL_MAX_INTERMEDIATES + 1}) {
    SCOPED_TRACE(intermediates);
    std::vector<Key> keys;
    std::vector<X509Ptr> path;  // the root first
    keys.emplace_back(EVP_EC_gen("P-256"), EVP_PKEY_free);
    path.push_back(madeCertificate("Path Root", keys.back().get(), nullptr, nullptr, true));
    for (int i = 0; i <= intermediates; ++i) {
      keys.emplace_back(EVP_EC_gen("P-256"), EVP_PKEY_free);
      const bool ca = i < intermediates;
      path.push_back(madeCertificate(ca ? "Path CA " + std::to_string(i) : "Path EK",
                                     keys.back().get(), X509_get_subject_name(path.back().get()),
                                     keys[keys.size() - 2].get(), ca));
    }
    const harness::ScratchFolder folder("endorsement_test");
    folder.write("roots/root.pem", "");
    {
      const Bio pem(BIO_new_file((folder.path() + "/roots/root.pem").c_str(), "w"), BIO_free_all);
      ASSERT_TRUE(pem && PEM_write_bio_X509(pem.get(), path.front().get()));
    }
    std::vector<X509Ptr> chain;
    for (std::size_t i = 1; i + 1 < path.size(); ++i) chain.emplace_back(X509_dup(path[i].get()));
    const ChainReach r = reach(path.back().get(), chain, MakersSet::read(folder.path()));
    if (intermediates == OSTREL_MAX_INTERMEDIATES) {
      EXPECT_EQ(r.kind, ChainReach::Kind::reached) << r.reason;
      EXPECT_EQ(r.name, "CN=Path Root");
    } else {
      EXPECT_EQ(r.kind, ChainReach::Kind::failed);
      EXPECT_EQ(r.reason, "certificate chain too long");
    }
  }
  ERR_clear_error();
}

// A certificate whose subject alternative name names a TPM whose maker's
// attribute is `manufacturer`, as tpmName reads it (it is not signed: the
// name is all that is read).
X509Ptr namingCertificate(const std::string& manufacturer) {
  X509Ptr certificate(X509_new());
  const std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(
      OBJ_txt2obj("2.23.133.2.1", 1), ASN1_OBJECT_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> tpm(X509_NAME_new(), X509_NAME_free);
  std::unique_ptr<GENERAL_NAME, decltype(&GENERAL_NAME_free)> name(GENERAL_NAME_new(),
                                                                   GENERAL_NAME_free);
  const std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      sk_GENERAL_NAME_new_null(), GENERAL_NAMES_free);
  if (!certificate || !oid || !tpm || !name || !names ||
      !X509_NAME_add_entry_by_OBJ(tpm.get(), oid.get(), V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(manufacturer.data()),
                                  static_cast<int>(manufacturer.size()), -1, 0))
    return nullptr;
  GENERAL_NAME_set0_value(name.get(), GEN_DIRNAME, tpm.release());
  if (!sk_GENERAL_NAME_push(names.get(), name.get())) return nullptr;
  static_cast<void>(name.release());  // the stack's now
  if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0,
                        X509V3_ADD_DEFAULT) != 1)
    return nullptr;
  return certificate;
}

// The TCG's vendor IDs, named by one rule in the helper, the check and the
// verifier: the cases of testing/vendor-ids.json, which the verifier's
// test (node/test/vendor_ids.test.mjs) holds it to as well. Enroll names
// each case's ID as the check names the ID's attribute in the TCG's form;
// a case's attribute of another spelling is named its text, or where that
// is null is no vendor ID, which tpmName gives as written.
TEST(Endorsement, VendorIdsAreNamedByTheOneRule) {
  std::ifstream in(OSTREL_VENDOR_IDS);
  const auto table = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(table.is_object() && table["cases"].is_array() && !table["cases"].empty())
      << OSTREL_VENDOR_IDS;
  const auto isDigit = [](char d) { return (d >= '0' && d <= '9') || (d >= 'A' && d <= 'F'); };
  for (const auto& c : table["cases"]) {
    SCOPED_TRACE(c.dump());
    ASSERT_TRUE(c.is_object() && (c.contains("id") != c.contains("attribute")) &&
                c.contains("text") && (c["text"].is_string() || c["text"].is_null()));
    const auto text =
        c["text"].is_null() ? std::nullopt : std::optional(c["text"].get<std::string>());
    std::string attribute;
    if (c.contains("id")) {
      const std::string id = c["id"].get<std::string>();
      ASSERT_TRUE(id.size() == 8 && std::ranges::all_of(id, isDigit));
      ASSERT_TRUE(text);
      EXPECT_EQ(manufacturerText(static_cast<std::uint32_t>(std::stoul(id, nullptr, 16))), *text);
      attribute = "id:" + id;
    } else {
      attribute = c["attribute"].get<std::string>();
    }
    EXPECT_EQ(vendorId(attribute), text);
    const X509Ptr certificate = namingCertificate(attribute);
    ASSERT_TRUE(certificate);
    const auto tpm = tpmName(certificate.get());
    ASSERT_TRUE(tpm);
    EXPECT_EQ(tpm->manufacturer, text.value_or(attribute));
  }
}

// The set holds each certificate once, from every *.pem file of its
// folder's roots/ and intermediates/, whatever text is around the block,
// and nothing of other files or of the folder itself; a certificate in
// both parts is a root.
TEST(Endorsement, TheMakersSetFromItsFolder) {
  const harness::ScratchFolder folder("endorsement_test");
  const std::string root = fileText(kMakers + "/" + kGlobalSignFile);
  const std::string intermediate = fileText(kMakers + "/" + kStmRsaIntermediateFile);
  folder.write("roots/a.pem", root);
  folder.write("roots/b.pem", "Certificate:\n    Data: the text that openssl prints\n" + root);
  folder.write("roots/c.pem", intermediate + "\n" + root);
  folder.write("roots/d.crt", fileText(kMakers + "/" + kStmEccIntermediateFile));
  folder.write("roots/e.pem", "not a certificate\n");
  folder.write("roots/f.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  folder.write("intermediates/a.pem", intermediate);
  folder.write("intermediates/b.pem", fileText(kMakers + "/" + kStmEccIntermediateFile));
  folder.write("g.pem", fileText(kMakers + "/" + kStmRsaRootFile));
  const MakersSet set = MakersSet::read(folder.path());
  EXPECT_EQ(set.roots().size(), 2U);
  EXPECT_EQ(set.intermediates().size(), 1U);
  EXPECT_EQ(set.size(), 3U);
  EXPECT_EQ(MakersSet::read(folder.path() + "/nonexistent").size(), 0U);
  EXPECT_EQ(ERR_peek_error(), 0UL);  // the reads leave no error behind
}

}  // namespace
}  // namespace ostrel::check
