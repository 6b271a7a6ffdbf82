#include "check/tpm_details.h"

#include <fcntl.h>
#include <tss2/tss2_tpm2_types.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "check/makers_service.h"
#include "common/descriptor.h"
#include "device-key/actions.h"
#include "device-key/contract/tpm_address.h"
#include "device-key/contract/tpm_opening.h"
#include "device-key/modules/inspection.h"
#include "device-key/watched_call.h"

namespace ostrel::check {
namespace {

using Clock = std::chrono::steady_clock;

using Properties = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::uint32_t property(const Properties& list, TPM2_PT which) {
  for (const auto& [p, value] : list)
    if (p == which) return value;
  return 0;
}

std::string fourChars(std::uint32_t value) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((value >> shift) & 0xff);
    if (c >= 0x20 && c < 0x7f) text += c;
  }
  return text;
}

// What opening a TPM that is not reached tells of it.
TpmDetails accessOf(TpmOpening reach) {
  switch (reach) {
    case TpmOpening::reached:
      break;
    case TpmOpening::absent:
      return {.access = TpmDetails::Access::absent};
    case TpmOpening::denied:
      return {.access = TpmDetails::Access::denied};
    case TpmOpening::failed:
      return {.access = TpmDetails::Access::failed};
  }
  return {.access = TpmDetails::Access::failed};
}

// The EK that enroll would answer, found by its rule, and its certificate.
// `maker` is the TPM's, as enroll names it (manufacturerText).
void endorsementOf(TpmInspection& tpm, TpmDetails& details, const std::string& maker) {
  try {
    const TpmInspection::Endorsement ek = tpm.endorsement();
    details.endorsementKind = ek.rsa ? "RSA 2048" : "ECC P-256";
    if (ek.certificate) {
      details.endorsement = TpmDetails::Endorsement::certified;
      details.certificateIssuer = certificateIssuer(*ek.certificate);
    } else {
      details.endorsement = TpmDetails::Endorsement::uncertified;
      if (const auto service = makersService(maker, ek.publicArea)) {
        details.serviceName = service->name;
        details.serviceAddress = service->addresses.front();
      }
    }
  } catch (const KeyStoreError&) {
    if (tpm.timedOut()) throw;
    details.endorsement = TpmDetails::Endorsement::unusable;
  }
}

// What the TPM of `target` says, with the module's own connection (its limits
// on every command, reported on the target's watch) and its own check of the
// persistent storage key.
TpmDetails askHere(const TpmTarget& target) {
  TpmDetails details;
  try {
    TpmInspection tpm(target);
    if (tpm.opening() != TpmOpening::reached) return accessOf(tpm.opening());
    try {
      const Properties f = tpm.properties(TPM2_PT_FIXED);
      const std::string maker = manufacturerText(property(f, TPM2_PT_MANUFACTURER));
      details.manufacturer = maker;
      for (const TPM2_PT pt : {TPM2_PT_VENDOR_STRING_1, TPM2_PT_VENDOR_STRING_2,
                               TPM2_PT_VENDOR_STRING_3, TPM2_PT_VENDOR_STRING_4})
        details.vendor += fourChars(property(f, pt));
      const std::uint32_t v1 = property(f, TPM2_PT_FIRMWARE_VERSION_1);
      const std::uint32_t v2 = property(f, TPM2_PT_FIRMWARE_VERSION_2);
      details.firmware = std::to_string(v1 >> 16) + "." + std::to_string(v1 & 0xffff) + "." +
                         std::to_string(v2 >> 16) + "." + std::to_string(v2 & 0xffff);
      const std::uint32_t revision = property(f, TPM2_PT_REVISION);
      details.tpmVersion = fourChars(property(f, TPM2_PT_FAMILY_INDICATOR)) + " level " +
                           std::to_string(property(f, TPM2_PT_LEVEL)) + " revision " +
                           std::to_string(revision / 100) + "." + (revision % 100 < 10 ? "0" : "") +
                           std::to_string(revision % 100);
      const Properties v = tpm.properties(TPM2_PT_VAR);
      const std::uint32_t permanent = property(v, TPM2_PT_PERMANENT);
      details.ownerAuthSet = (permanent & TPMA_PERMANENT_OWNERAUTHSET) != 0;
      details.inLockout = (permanent & TPMA_PERMANENT_INLOCKOUT) != 0;
      details.lockoutCounter = property(v, TPM2_PT_LOCKOUT_COUNTER);
      details.maxAuthFail = property(v, TPM2_PT_MAX_AUTH_FAIL);
      details.lockoutRecovery = property(v, TPM2_PT_LOCKOUT_RECOVERY);
      details.eccP256 = std::ranges::count(tpm.eccCurves(), TPM2_ECC_NIST_P256) != 0;
      const auto start = Clock::now();
      const PersistentStorageKey key = tpm.persistentStorageKey();
      details.readPublic =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      if (key != PersistentStorageKey::none)
        details.persistentKey = key == PersistentStorageKey::ownersStandard
                                    ? TpmDetails::PersistentKey::standard
                                    : TpmDetails::PersistentKey::other;
      endorsementOf(tpm, details, maker);
      details.access = TpmDetails::Access::asked;
    } catch (const KeyStoreError&) {
      details.access = tpm.timedOut() ? TpmDetails::Access::silent : TpmDetails::Access::failed;
    }
  } catch (const KeyStoreError&) {
    details.access = TpmDetails::Access::failed;
  }
  return details;
}

}  // namespace

// On the kernel's TPM device, poll, read and close wait without end while a
// command is on a TPM that has stopped answering (watched_call.h): the TPM
// is asked in a watched child, and one that keeps a command past its limit
// is a TPM that does not answer.
TpmDetails askTpm(const std::string& tcti) {
  TpmDetails details;
  const WatchedCall watched =
      callWatched(details, Descriptor(), [&](int watch, int, TpmDetails& out) {
        TpmTarget target{.tcti = tcti, .watch = watch};
        // The kernel's device is opened here and left open: the child hands
        // the details over before the device's close, which the kernel may
        // make wait behind other clients' commands, lets it go at its end.
        Descriptor device;
        if (const TpmAddress address = parseTcti(tcti); address.kind == TpmAddress::Kind::device) {
          device =
              Descriptor(::open(address.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
          if (!device) {
            out = accessOf(openingOf(errno));
            return 0;
          }
          target.device = device.get();
        }
        out = askHere(target);
        (void)device.release();
        return 0;
      });
  switch (watched.failure) {
    case WatchedCall::Failure::none:
      return details;
    case WatchedCall::Failure::timedOut:
      return {.access = TpmDetails::Access::silent};
    case WatchedCall::Failure::cannotStart:
    case WatchedCall::Failure::noAnswer:
      break;
  }
  return {.access = TpmDetails::Access::failed};
}

}  // namespace ostrel::check
