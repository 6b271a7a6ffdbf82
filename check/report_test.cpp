// The report of facts made up as the check would find them.
#include "check/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <tuple>

namespace ostrel::check {
namespace {

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A name longer than its room is cut before the character that does not
// fit, not inside it: the JSON report is UTF-8 throughout.
TEST(Report, ALongNonAsciiIssuerIsCutAtACharacter) {
  const std::string issuer = "CN=x" + repeated("\u00e9", 83);
  const std::string kept = "CN=x" + repeated("\u00e9", 77);  // 158 of the 159 bytes
  const ShortText<160> text(issuer);
  EXPECT_EQ(text.str(), kept);

  Facts facts;
  facts.details.access = TpmDetails::Access::asked;
  facts.details.endorsement = TpmDetails::Endorsement::certified;
  facts.details.endorsementKind = "RSA 2048";
  facts.details.certificateIssuer = issuer;
  const auto report = nlohmann::json::parse(jsonReport(facts, Verdict{}), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["details"]["certificateIssuer"], kept);
  EXPECT_NE(textReport(facts, Verdict{}, false).find("issued by " + kept + "\n"),
            std::string::npos);
}

// The machine's line and member name the container, where there is one.
TEST(Report, TheContainerBesideTheMachine) {
  for (const auto& [container, line, member] :
       {std::tuple<std::string, std::string, nlohmann::json>{"", "\nMachine: a virtual machine\n",
                                                             nullptr},
        {"podman", "\nMachine: a virtual machine; a container (podman)\n", "podman"}}) {
    SCOPED_TRACE(container);
    Facts facts;
    facts.virtualMachine = true;
    facts.container = container;
    EXPECT_NE(textReport(facts, Verdict{}, false).find(line), std::string::npos);
    const auto report = nlohmann::json::parse(jsonReport(facts, Verdict{}), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["container"], member);
  }
}

// What the TPM says of an EK without a certificate names the service of
// its maker where it has one, in the line and in the details.
TEST(Report, AnUncertifiedEkNamesItsMakersService) {
  Facts facts;
  facts.details.access = TpmDetails::Access::asked;
  facts.details.endorsement = TpmDetails::Endorsement::uncertified;
  facts.details.endorsementKind = "RSA 2048";
  facts.details.serviceName = "Intel's EK certificate service";
  facts.details.serviceAddress = "https://ekop.intel.com/ekcertservice/x";
  EXPECT_NE(
      textReport(facts, Verdict{}, false)
          .find("Key attestation: the RSA 2048 endorsement key has no certificate in the "
                "TPM; a server asks its maker's service for it (completeEnrollment): "
                "Intel's EK certificate service, at https://ekop.intel.com/ekcertservice/x\n"),
      std::string::npos);
  const auto report = nlohmann::json::parse(jsonReport(facts, Verdict{}), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["details"]["service"],
            (nlohmann::json{{"name", "Intel's EK certificate service"},
                            {"address", "https://ekop.intel.com/ekcertservice/x"}}));
  facts.details.serviceAddress = "";
  EXPECT_NE(textReport(facts, Verdict{}, false).find("a server must decide on the key alone\n"),
            std::string::npos);
  const auto without = nlohmann::json::parse(jsonReport(facts, Verdict{}), nullptr, false);
  ASSERT_TRUE(without.is_object());
  EXPECT_FALSE(without["details"].contains("service"));
}

}  // namespace
}  // namespace ostrel::check
