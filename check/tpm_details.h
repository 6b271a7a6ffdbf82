// What the TPM says of itself where this user may ask it, asked with the
// module's own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel::check {

// What the TPM says of itself.
struct TpmDetails {
  enum class Access { asked, denied, absent, silent, failed } access = Access::absent;
  std::string manufacturer{};  // four letters, as TPM_PT_MANUFACTURER
  std::string vendor{};        // TPM_PT_VENDOR_STRING_1..4
  std::string firmware{};      // "MAJOR.MINOR.x.y" of TPM_PT_FIRMWARE_VERSION_1 and _2
  std::string tpmVersion{};    // "2.0 level L revision R.RR": family, level, revision
  bool eccP256 = false;
  bool ownerAuthSet = false;
  bool inLockout = false;
  std::uint32_t lockoutCounter = 0, maxAuthFail = 0, lockoutRecovery = 0;
  enum class PersistentKey { absent, standard, other } persistentKey = PersistentKey::absent;
  std::chrono::microseconds readPublic{0};
};

// Asks the TPM that `tcti` names (tpm_address.h), in a child process that
// is given up when the TPM keeps a command past its limit. Never throws: a
// TPM that is not there, refuses this user, fails or does not answer is
// recorded as such.
TpmDetails askTpm(const std::string& tcti);

}  // namespace ostrel::check
