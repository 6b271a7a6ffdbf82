// What the check command finds on this machine for this user: the TPM's
// device, the installed helper, the helper's own answers, and what the TPM
// says where this user may ask it. Gathering never fails: whatever cannot
// be found is recorded as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::check {

// A file and its owner, group and mode.
struct FileFact {
  std::string path{};
  bool present = false;
  bool hidden = false;     // this user may not look: a folder above it is closed
  std::string owner{}, group{};
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky

  // The mode in octal, four digits: "2755".
  std::string modeText() const;
};

// One run of the installed helper, as a host starts it.
struct HelperRun {
  enum class Outcome {
    notRun,      // there was nothing to run
    answered,    // status 0 with an answer of the expected form
    noHardware,  // "create" answered {"secure":false}
    errorLine,   // status 1 with the error line
    hung,        // killed at the limit
    broken,      // anything else: could not start, another status, a malformed answer
  } outcome = Outcome::notRun;
  std::chrono::milliseconds took{0};
  bool verified = false;  // "sign": the signature verifies under the created key's point
};

// What the TPM says of itself.
struct TpmDetails {
  enum class Access { asked, denied, absent, silent, failed } access = Access::absent;
  std::string manufacturer{};   // four letters, as TPM_PT_MANUFACTURER
  std::string vendor{};       // TPM_PT_VENDOR_STRING_1..4
  std::string firmware{};       // "MAJOR.MINOR.x.y" of TPM_PT_FIRMWARE_VERSION_1 and _2
  std::string tpmVersion{};   // "2.0 level L revision R.RR": family, level, revision
  bool eccP256 = false;
  bool ownerAuthSet = false;
  bool inLockout = false;
  std::uint32_t lockoutCounter = 0, maxAuthFail = 0, lockoutRecovery = 0;
  enum class PersistentKey { absent, standard, other } persistentKey = PersistentKey::absent;
  std::chrono::microseconds readPublic{0};
};

struct Facts {
  std::string tcti{};         // the one TPM connection the helper uses
  FileFact tpm{};             // its device or socket
  FileFact rawDevice{};       // /dev/tpm0, the kernel driver's own device
  bool mayOpenTpm = false;    // this user may read and write `tpm`
  bool virtualMachine = false;
  FileFact helper{};
  bool helperSetgidTss = false;
  std::optional<std::string> statOverride{};  // "owner group mode" when one is in force
  HelperRun create{}, sign{};
  TpmDetails details{};
};

struct Config {
  std::string helper{};    // the installed helper's path
  std::string tcti{};      // its TPM connection
  std::string statOverrides = "/var/lib/dpkg/statoverride";
  std::chrono::milliseconds helperLimit{30000};
};

Facts gather(const Config& config);

// The helper run alone, for tests of its outcomes: as a host starts it, with
// an empty environment, the request on standard input, and killed at
// `limit`. This is the check command's own, not the tests' runner
// (testing/subprocess.h): a shipped program cannot use test support, and
// that one carries what only tests need (input in pieces, closed and broken
// streams, peak memory) and no limit.
HelperRun runHelper(const std::string& helper, const std::string& request,
                    std::chrono::milliseconds limit, std::string* out);

}  // namespace ostrel::check
