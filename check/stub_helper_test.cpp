// The check command on a stub helper that this test writes in the place of
// its copy's helper, run as a person runs it: every answer out of the
// protocol is a verdict, the helper's fault, never an abort; and what
// "enroll" answers of real TPMs' EK certificates and their chains, which no
// software TPM has.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "check/test_certificates.h"
#include "device-key/base64.h"
#include "testing/subprocess.h"

namespace ostrel::check {
namespace {

using harness::runProcess;

// A point on P-256 (its generator), so that "create" answers a key in
// form and "sign" is asked.
const std::string kPoint =
    "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";
const std::string kCreated = R"({"secure":true,"key":"a2V5","publicKey":")" + kPoint + R"("})";
// A key of the test's and its signature over "hello", so that "sign"
// verifies and "enroll" is asked.
const std::string kSigner =
    "BCOBUW3C32vH2sarMvXeCItOoRC41dE7Rcg+p/vYfTSYD6uaX9CN5rafmyfBfe9mWixWZVI/unqJbsqPfzc9MYM=";
const std::string kSignerCreated =
    R"({"secure":true,"key":"a2V5","publicKey":")" + kSigner + R"("})";
const std::string kSigned =
    R"({"publicKey":")" + kSigner +
    R"(","signature":"MEYCIQDl+Wp+WfdVfvWR1DcbMCtT8UuiXaeUf+8F3QKOoIy2CQIhAOTT5KkQRM6Y12trq6oWWK8WYe52i5MfNUI5sRg2tT+4"})";

// Puts in the stub helper's place a script that answers each action with
// its text, and any other with status 1. Renamed into place, so that no
// run starts a file still open for writing.
void stubHelper(const std::string& create, const std::string& sign,
                const std::string& enroll = "") {
  const std::string path = OSTREL_CHECK_STUB_HELPER;
  const std::string next = path + ".next";
  {
    std::ofstream script(next, std::ios::trunc);
    script << "#!/bin/sh\nrequest=$(cat)\ncase $request in\n"
           << "  *'\"create\"'*) printf '%s' '" << create << "' ;;\n"
           << "  *'\"sign\"'*) printf '%s' '" << sign << "' ;;\n"
           << "  *'\"enroll\"'*) printf '%s' '" << enroll << "' ;;\n"
           << "  *) exit 1 ;;\nesac\n";
  }
  ASSERT_EQ(::chmod(next.c_str(), 0755), 0);
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
}

struct Check {
  harness::ProcessResult text;
  nlohmann::json json;
};

// The command's text and its JSON, with the stub helper in place.
Check check() {
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  const auto text = runProcess(OSTREL_CHECK_STUB, {.env = env});
  const auto json = runProcess(OSTREL_CHECK_STUB, {.args = {"--json"}, .env = env});
  EXPECT_EQ(text.signal, 0) << text.err;
  EXPECT_EQ(json.signal, 0) << json.err;
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.status, text.status);
  return {text, nlohmann::json::parse(json.out, nullptr, false)};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An enroll answer with the given endorsement members (their JSON text,
// each with its comma in front), of a TPM whose maker is `manufacturer`
// (none: no such member).
std::string enrolled(const std::string& endorsement, const char* manufacturer = "STM") {
  return R"({"secure":true,"attestationKey":"a2V5","attestationPublic":"cHVi")" + endorsement +
         (manufacturer ? std::string(R"(,"manufacturer":")") + manufacturer + "\"" : "") + "}";
}

std::string member(const char* name, const Bytes& bytes) {
  return std::string(",\"") + name + "\":\"" + encodeBase64(bytes) + "\"";
}

std::string chainMember(std::initializer_list<Bytes> certificates) {
  std::string text = ",\"endorsementChain\":[";
  for (const Bytes& der : certificates)
    text += (text.back() == '[' ? "\"" : ",\"") + encodeBase64(der) + "\"";
  return text + "]";
}

TEST(StubHelper, EveryAnswerOutOfTheProtocolIsAVerdict) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
  struct Case {
    const char* what;
    std::string create, sign;
    const char* createOutcome;
    const char* signOutcome;
    const char* reason;  // a part of the verdict's
  };
  const char* broken = "the helper does not answer as it should";
  const char* unverified = "a new key does not give a signature that verifies";
  const Case cases[] = {
      {"secure of another type", R"({"secure":"yes","key":"a2V5","publicKey":")" + kPoint + R"("})",
       "", "broken answer", "not run", broken},
      {"secure alone of another type", R"({"secure":"yes"})", "", "broken answer", "not run",
       broken},
      {"no key, another member in its place",
       R"({"secure":true,"publicKey":")" + kPoint + R"(","other":"x"})", "", "broken answer",
       "not run", broken},
      {"a key of another type", R"({"secure":true,"key":1,"publicKey":")" + kPoint + R"("})", "",
       "broken answer", "not run", broken},
      {"a publicKey of another type", R"({"secure":true,"key":"a2V5","publicKey":1})", "",
       "broken answer", "not run", broken},
      {"a publicKey that is not a point", R"({"secure":true,"key":"a2V5","publicKey":"AAAA"})", "",
       "broken answer", "not run", broken},
      {"an array", "[true]", "", "broken answer", "not run", broken},
      {"a string", R"("secure")", "", "broken answer", "not run", broken},
      {"junk after the answer", R"({"secure":false}{"secure":false})", "", "broken answer",
       "not run", broken},
      {"no secure hardware and more", R"({"secure":false,"key":"a2V5"})", "", "broken answer",
       "not run", broken},
      {"sign: a publicKey of another type", kCreated,
       R"({"publicKey":1,"signature":"MAYCAQECAQE="})", "answered", "broken answer", unverified},
      {"sign: no signature", kCreated, R"({"publicKey":")" + kPoint + R"("})", "answered",
       "broken answer", unverified},
      {"sign: a signature of another type", kCreated,
       R"({"publicKey":")" + kPoint + R"(","signature":[]})", "answered", "broken answer",
       unverified},
      {"sign: an object in place of the answer", kCreated, R"({"publicKey":{},"signature":{}})",
       "answered", "broken answer", unverified},
      {"sign: not JSON", kCreated, "\xff", "answered", "broken answer", unverified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stubHelper(c.create, c.sign);
    const Check r = check();
    EXPECT_EQ(r.text.status, 1) << r.text.err;
    EXPECT_TRUE(has(r.text.out, std::string("Verdict: hardware keys are not available to this "
                                            "user: ") +
                                    c.reason))
        << r.text.out;
    if (!r.json.is_object()) {
      ADD_FAILURE() << "not a JSON report";
      continue;
    }
    EXPECT_EQ(r.json["create"]["outcome"], c.createOutcome);
    EXPECT_EQ(r.json["sign"]["outcome"], c.signOutcome);
    EXPECT_EQ(r.json["available"], false);
  }
  ::unlink(OSTREL_CHECK_STUB_HELPER);
}

// An enroll answer out of the protocol is the helper's fault and says
// nothing of attestation; keys stay available.
TEST(StubHelper, AnEnrollAnswerOutOfTheProtocolIsTheHelpersFault) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
  const Bytes rsa = real::rsaCertificate();
  const Bytes rsaKey = real::endorsementKey(TPM2_ALG_RSA, rsa);
  const Bytes intermediate = real::makersCertificate("STM_RSA_05I.pem");
  const std::string key = member("endorsementKey", rsaKey);
  const std::string certificate = member("endorsementCertificate", rsa);
  const struct {
    const char* what;
    std::string enroll;
  } cases[] = {
      {"secure of another type",
       R"({"secure":"yes","attestationKey":"a2V5","attestationPublic":"cHVi")" + key + "}"},
      {"no endorsementKey", enrolled(certificate)},
      {"no manufacturer", enrolled(key + certificate, nullptr)},
      {"an endorsementKey of another type", enrolled(R"(,"endorsementKey":1)")},
      {"an endorsementKey that is not a public area", enrolled(R"(,"endorsementKey":"AAAA")")},
      {"an endorsementCertificate of another type",
       enrolled(key + R"(,"endorsementCertificate":{})")},
      {"an endorsementCertificate that is not Base64",
       enrolled(key + R"(,"endorsementCertificate":"!")")},
      {"an endorsementCertificate with its padding",
       enrolled(key + member("endorsementCertificate", real::paddedRsaCertificate()))},
      {"an endorsementCertificate of another key",
       enrolled(key + member("endorsementCertificate", real::eccCertificate()))},
      {"an endorsementChain that is not an array",
       enrolled(key + certificate + member("endorsementChain", intermediate))},
      {"an empty endorsementChain", enrolled(key + certificate + R"(,"endorsementChain":[])")},
      {"an endorsementChain of another type",
       enrolled(key + certificate + R"(,"endorsementChain":[1])")},
      {"an endorsementChain with text that is not Base64",
       enrolled(key + certificate + R"(,"endorsementChain":["!"])")},
      {"an endorsementChain with bytes that are not a certificate",
       enrolled(key + certificate + chainMember({intermediate, Bytes{1, 2, 3}}))},
      {"a member more", enrolled(key + certificate + R"(,"other":"x")")},
      {"not an object", "[]"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stubHelper(kSignerCreated, kSigned, c.enroll);
    const Check r = check();
    EXPECT_EQ(r.text.status, 0) << r.text.out;
    EXPECT_TRUE(has(r.text.out, "Helper \"enroll\": an answer that is not the protocol's"))
        << r.text.out;
    EXPECT_TRUE(has(r.text.out, "Key attestation: not possible; the helper's \"enroll\" failed\n"))
        << r.text.out;
    if (!r.json.is_object()) {
      ADD_FAILURE() << "not a JSON report";
      continue;
    }
    EXPECT_EQ(r.json["sign"]["verified"], true);
    EXPECT_EQ(r.json["enroll"]["outcome"], "broken answer");
    EXPECT_TRUE(r.json["attestation"].is_null());
  }
  ::unlink(OSTREL_CHECK_STUB_HELPER);
}

// What enroll answers of real TPMs: the TPM that the certificate names,
// and its path through the TPM's chain and the set's intermediates to the
// source tree's makers' set, which ends at the first root of the set on it.
TEST(StubHelper, TheEndorsementOfRealTpms) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
  const Bytes rsa = real::rsaCertificate();
  const Bytes ecc = real::eccCertificate();
  const std::string rsaKey = member("endorsementKey", real::endorsementKey(TPM2_ALG_RSA, rsa));
  const std::string stm = "for the TPM STM ST33HTPHAHB4 version 00490004";
  const struct {
    const char* what;
    std::string enroll;
    std::string line;
    std::size_t chain;
    const char* anchor;  // nullptr: no certificate
  } cases[] = {
      {"RSA, with its chain",
       enrolled(rsaKey + member("endorsementCertificate", rsa) +
                chainMember(
                    {real::makersCertificate("intermediates/STM_STM_TPM_EK_Intermediate_CA_05.pem"),
                     real::makersCertificate("roots/STM_STM_TPM_EK_Root_CA.pem")})),
       "Key attestation: possible; the RSA 2048 endorsement key has its maker's certificate, "
       "issued by CN=STM TPM EK Intermediate CA 05,O=STMicroelectronics NV,C=CH, " +
           stm +
           "; its chain (2 certificates from the TPM) reaches CN=STM TPM EK Root "
           "CA,O=STMicroelectronics NV,C=CH of the makers' set\n",
       2, "CN=STM TPM EK Root CA,O=STMicroelectronics NV,C=CH"},
      {"ECC",
       enrolled(member("endorsementKey", real::endorsementKey(TPM2_ALG_ECC, ecc)) +
                member("endorsementCertificate", ecc)),
       "Key attestation: possible; the ECC P-256 endorsement key has its maker's certificate, "
       "issued by CN=STM TPM ECC Intermediate CA 01,O=STMicroelectronics NV,C=CH, " +
           stm +
           "; its chain reaches CN=STM TPM ECC Root CA 01,O=STMicroelectronics NV,C=CH "
           "of the makers' set\n",
       0, "CN=STM TPM ECC Root CA 01,O=STMicroelectronics NV,C=CH"},
      {"no certificate", enrolled(rsaKey),
       "Key attestation: the RSA 2048 endorsement key has no certificate in the TPM; a server "
       "must decide on the key alone\n",
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stubHelper(kSignerCreated, kSigned, c.enroll);
    const Check r = check();
    EXPECT_EQ(r.text.status, 0) << r.text.out;
    EXPECT_TRUE(has(r.text.out, "Helper \"enroll\": an attestation key and the endorsement key"))
        << r.text.out;
    EXPECT_TRUE(has(r.text.out, c.line)) << r.text.out;
    if (!r.json.is_object()) {
      ADD_FAILURE() << "not a JSON report";
      continue;
    }
    EXPECT_EQ(r.json["enroll"]["outcome"], "answered");
    const auto& a = r.json["attestation"];
    EXPECT_EQ(a["chainCertificates"], c.chain);
    if (!c.anchor) {
      EXPECT_TRUE(a["certificate"].is_null()) << a;
      continue;
    }
    EXPECT_EQ(a["certificate"]["tpm"],
              (nlohmann::json{
                  {"manufacturer", "STM"}, {"model", "ST33HTPHAHB4"}, {"version", "00490004"}}));
    EXPECT_EQ(a["certificate"]["chain"], (nlohmann::json{{"reach", "makers"}, {"name", c.anchor}}));
    EXPECT_EQ(a["certificate"]["makers"]["path"], real::kMakers);
    EXPECT_GT(a["certificate"]["makers"]["certificates"], 40);
  }
  ::unlink(OSTREL_CHECK_STUB_HELPER);
}

// Where the TPM keeps no EK certificate, the check names the service of its
// maker that a server would ask, and the address; for a maker without one,
// that the server decides on the key alone.
TEST(StubHelper, ATpmWithoutItsCertificateNamesItsMakersService) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "the command starts the helper, which an emulated process cannot start";
#endif
  const std::string key = member("endorsementKey", real::kIntelRsaEndorsementKey);
  const std::string intel =
      "https://ekop.intel.com/ekcertservice/WVEG2rRwkQ7m3RpXlUphgo6Y2HLxl18h6ZZkkOAdnBE%3D";
  stubHelper(kSignerCreated, kSigned, enrolled(key, "INTC"));
  const Check r = check();
  EXPECT_TRUE(has(r.text.out,
                  "Key attestation: the RSA 2048 endorsement key has no certificate in the TPM; a "
                  "server asks its maker's service for it (completeEnrollment): Intel's EK "
                  "certificate service, at " +
                      intel + "\n"))
      << r.text.out;
  ASSERT_TRUE(r.json.is_object());
  EXPECT_EQ(r.json["attestation"]["service"],
            (nlohmann::json{{"name", "Intel's EK certificate service"}, {"addresses", {intel}}}));

  stubHelper(kSignerCreated, kSigned, enrolled(key, "AMD"));
  const Check amd = check();
  EXPECT_TRUE(has(amd.text.out,
                  "AMD's fTPM certificate service, at "
                  "https://ftpm.amd.com/pki/aia/b8a8d31baa83f8092bfdaff558e6b76a (or the same "
                  "digest in its other forms)\n"))
      << amd.text.out;
  ASSERT_TRUE(amd.json.is_object());
  EXPECT_EQ(amd.json["attestation"]["service"]["addresses"].size(), 3u);

  stubHelper(kSignerCreated, kSigned, enrolled(key, "IFX"));
  const Check none = check();
  EXPECT_TRUE(has(none.text.out,
                  "has no certificate in the TPM; a server must decide on the key "
                  "alone\n"))
      << none.text.out;
  ASSERT_TRUE(none.json.is_object());
  EXPECT_TRUE(none.json["attestation"]["service"].is_null());
  ::unlink(OSTREL_CHECK_STUB_HELPER);
}

}  // namespace
}  // namespace ostrel::check
