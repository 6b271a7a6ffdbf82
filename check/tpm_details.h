// What the TPM says of itself where this user may ask it, asked with the
// module's own connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::check {

// A short UTF-8 text kept in place, of at most N - 1 bytes (a longer one is
// cut before the first character that does not fit whole), so that
// TpmDetails stays trivially copyable: it crosses from the child that asks
// the TPM in its bytes.
template <std::size_t N>
class ShortText {
 public:
  ShortText() = default;
  ShortText(std::string_view text) { *this = text; }  // NOLINT: as a string
  ShortText& operator=(std::string_view text) {
    size_ = std::min(text.size(), N - 1);
    // A continuation byte (10xxxxxx) where the cut falls: the character it
    // belongs to goes too.
    if (size_ < text.size())
      while (size_ > 0 && (static_cast<unsigned char>(text[size_]) & 0xc0) == 0x80) --size_;
    std::copy_n(text.data(), size_, bytes_);
    return *this;
  }
  ShortText& operator+=(std::string_view text) { return *this = str().append(text); }
  std::string str() const { return std::string(bytes_, size_); }
  bool empty() const { return size_ == 0; }

 private:
  char bytes_[N] = {};
  std::size_t size_ = 0;
};

// What the TPM says of itself. Each text has far more room than the TPM's
// properties can fill.
struct TpmDetails {
  enum class Access { asked, denied, absent, silent, failed } access = Access::absent;
  ShortText<16> manufacturer{};  // TPM_PT_MANUFACTURER as enroll names it (manufacturerText)
  ShortText<24> vendor{};        // TPM_PT_VENDOR_STRING_1..4
  ShortText<32> firmware{};      // "MAJOR.MINOR.x.y" of TPM_PT_FIRMWARE_VERSION_1 and _2
  ShortText<48> tpmVersion{};    // "2.0 level L revision R.RR": family, level, revision
  bool eccP256 = false;
  bool ownerAuthSet = false;
  bool inLockout = false;
  std::uint32_t lockoutCounter = 0, maxAuthFail = 0, lockoutRecovery = 0;
  enum class PersistentKey { absent, standard, other } persistentKey = PersistentKey::absent;
  // Whether the TPM can attest (enroll's endorsement key): it holds the
  // maker's certificate of its EK, and who issued it; it holds none; or the
  // EK cannot be had (the certificate is not the EK's, cannot be read, or
  // the endorsement hierarchy needs a password).
  enum class Endorsement { certified, uncertified, unusable } endorsement = Endorsement::unusable;
  ShortText<16> endorsementKind{};     // "RSA 2048" or "ECC P-256"
  ShortText<160> certificateIssuer{};  // as OpenSSL prints a name, one line
  // Where it holds none: the service of its maker that a server would ask
  // (makers_service.h), its first address; empty for a maker without one.
  ShortText<48> serviceName{};
  ShortText<128> serviceAddress{};
  std::chrono::microseconds readPublic{0};
};
static_assert(std::is_trivially_copyable_v<TpmDetails>);

// Asks the TPM that `tcti` names (tpm_address.h), in a child process that
// is given up when the TPM keeps a command past its limit. Never throws: a
// TPM that is not there, refuses this user, fails or does not answer is
// recorded as such.
TpmDetails askTpm(const std::string& tcti);

}  // namespace ostrel::check
