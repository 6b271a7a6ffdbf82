#include "check/makers_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/test_certificates.h"
#include "device-key/contract/key_store.h"

namespace ostrel::check {
namespace {

const Bytes& kIntelRsa = real::kIntelRsaEndorsementKey;
const Bytes& kIntelEcc = real::kIntelEccEndorsementKey;

// Intel's addresses are tpm2-tools' known answer (and the ECC one's that
// github.com/loicsikidi/attest's tests give); AMD's are what the Node.js
// package's completeEnrollment asks for the same key, so that both sides
// name one address.
TEST(MakersService, TheAddressesOfEachMakersService) {
  using Addresses = std::vector<std::string>;
  const struct {
    const char* what;
    const char* manufacturer;
    const Bytes& key;
    const char* name;
    Addresses addresses;
  } cases[] = {
      {"Intel, RSA",
       "INTC",
       kIntelRsa,
       "Intel's EK certificate service",
       {"https://ekop.intel.com/ekcertservice/WVEG2rRwkQ7m3RpXlUphgo6Y2HLxl18h6ZZkkOAdnBE%3D"}},
      {"Intel, ECC",
       "INTC",
       kIntelEcc,
       "Intel's EK certificate service",
       {"https://ekop.intel.com/ekcertservice/eXT1X6I9wqIMOXll9LoXf0adQelkeaBccmoYU8Kth8o%3D"}},
      {"AMD, RSA",
       "AMD",
       kIntelRsa,
       "AMD's fTPM certificate service",
       {"https://ftpm.amd.com/pki/aia/b8a8d31baa83f8092bfdaff558e6b76a",
        "https://ftpm.amd.com/pki/aia/B8A8D31BAA83F8092BFDAFF558E6B76A",
        "https://ftpm.amd.com/pki/aia/b8a8d31baa83f809"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto service = makersService(c.manufacturer, c.key);
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->name, c.name);
    EXPECT_EQ(service->addresses, c.addresses);
  }
}

TEST(MakersService, NoneForAMakerWithoutOneOrAKeyThatIsNotOne) {
  Bytes exponent3 = kIntelRsa;
  exponent3[55] = 3;  // the exponent's last byte: 3, not the default
  const struct {
    const char* what;
    const char* manufacturer;
    Bytes key;
  } cases[] = {
      {"Infineon", "IFX", kIntelRsa},
      {"a software TPM", "IBM", kIntelRsa},
      {"Intel's in lower case", "intc", kIntelRsa},
      {"a key cut short", "INTC", Bytes(kIntelRsa.begin(), kIntelRsa.end() - 1)},
      {"a byte after it", "INTC",
       [] {
         Bytes more = kIntelRsa;
         more.push_back(0);
         return more;
       }()},
      {"an exponent that Intel's form has no room for", "INTC", exponent3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(makersService(c.manufacturer, c.key).has_value());
  }
  // AMD's form holds any exponent.
  EXPECT_TRUE(makersService("AMD", exponent3).has_value());
}

}  // namespace
}  // namespace ostrel::check
