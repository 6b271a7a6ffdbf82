#include "check/verdict.h"

namespace ostrel::check {
namespace {

using Outcome = HelperRun::Outcome;

Verdict unavailable(std::string reason, std::string fix) {
  return {.available = false, .reason = std::move(reason), .fix = std::move(fix)};
}

// Where the machine has no TPM to give: a virtual machine's, or the
// firmware's.
std::string addATpm(const Facts& f) {
  return f.virtualMachine
             ? "add a virtual TPM to this virtual machine (for example swtpm with "
               "QEMU or libvirt)"
             : "enable the TPM (firmware TPM, Intel PTT, AMD fTPM or a discrete TPM) in "
               "the firmware settings";
}

Verdict noTpm(const Facts& f) {
  // A container sees only the devices that it is given: the host's TPM may
  // be there all the same.
  if (!f.container.empty())
    return unavailable(
        "no TPM at " + f.tpm.path + " in this container (" + f.container + ")" +
            (f.rawDevice.present ? ", which was given " + f.rawDevice.path + " alone" : ""),
        "pass the host's " + f.tpm.path + " into the container (`--device " + f.tpm.path +
            "` for docker and podman), and give the container's group tss the device's group "
            "id on the host; if the host has no TPM either, first " +
            addATpm(f));
  if (f.rawDevice.present && f.tpm.path == "/dev/tpmrm0")
    return unavailable(
        "the kernel gives no resource manager device " + f.tpm.path + " beside " + f.rawDevice.path,
        "use a kernel of version 4.12 or later with the TPM driver");
  if (f.virtualMachine)
    return unavailable("no TPM at " + f.tpm.path + ": this virtual machine has none", addATpm(f));
  return unavailable("no TPM at " + f.tpm.path, addATpm(f));
}

Verdict noAccess(const Facts& f) {
  if (f.statOverride)
    return unavailable("an administrator's dpkg-statoverride (" + *f.statOverride +
                           ") keeps the helper from being setgid tss, and this user may not "
                           "open " +
                           f.tpm.path,
                       "ask an administrator to remove the override with `dpkg-statoverride "
                       "--remove " +
                           f.helper.path + "` and `dpkg-reconfigure ostrel-helpers`");
  if (!f.helperSetgidTss)
    return unavailable(
        "the helper is not setgid tss (" + f.helper.owner + ":" + f.helper.group + " " +
            f.helper.modeText() + "), and this user may not open " + f.tpm.path +
            (f.tpm.present ? " (" + f.tpm.owner + ":" + f.tpm.group + " " + f.tpm.modeText() + ")"
                           : ""),
        "install the helper from the ostrel-helpers package, which makes it setgid tss; one "
        "that `cmake --install` put in place is not setgid: make it so with `sudo chgrp tss " +
            f.helper.path + " && sudo chmod 2755 " + f.helper.path + "`");
  // A device passed into a container keeps the host's ids, which may name
  // no group of the container's, or another one.
  if (!f.container.empty() && f.tpm.present)
    return unavailable("the helper found no TPM that it may reach at " + f.tpm.path + " (" +
                           f.tpm.owner + ":" + f.tpm.group + " " + f.tpm.modeText() +
                           ") in this container (" + f.container + ")",
                       "give the container's group tss the group id that " + f.tpm.path +
                           " has on the host, where tpm-udev's rules give it to tss with mode "
                           "0660");
  return unavailable("the helper found no TPM that it may reach at " + f.tpm.path,
                     "give " + f.tpm.path + " to group tss with mode 0660 (the tpm-udev rules)");
}

// For a "create" that ended in an error line: what the TPM said of itself is searched for the
// cause. The other fields of the details count only under Access::asked; elsewhere they may hold
// just their defaults.
Verdict failedOnTheTpm(const Facts& f) {
  const TpmDetails& d = f.details;
  switch (d.access) {
    case TpmDetails::Access::asked:
      // Before the owner password tests, because a storage key at 0x81000001 would not help a TPM
      // that lacks the curve.
      if (!d.eccP256)
        return unavailable("the TPM does not support ECC P-256",
                           "none on this TPM: the keys need ECC P-256");
      if (d.ownerAuthSet && d.persistentKey == TpmDetails::PersistentKey::absent)
        return unavailable(
            "an owner password is set and there is no persistent storage key",
            "make the standard persistent storage key at 0x81000001, for example "
            "with `systemd-tpm2-setup`, or with tpm2-tools: `tpm2_createprimary -C o "
            "-P OWNER_PASSWORD -g sha256 -G ecc256:aes128cfb -a 'fixedtpm|fixedparent|"
            "sensitivedataorigin|userwithauth|noda|restricted|decrypt' -c primary.ctx` "
            "and `tpm2_evictcontrol -C o -P OWNER_PASSWORD -c primary.ctx 0x81000001`");
      if (d.ownerAuthSet && d.persistentKey == TpmDetails::PersistentKey::other)
        return unavailable(
            "an owner password is set and the key at 0x81000001 is not the "
            "owner's standard storage key",
            "put the standard storage key at 0x81000001 in its place (for example "
            "with `systemd-tpm2-setup`)");
      // Reached when the details explain nothing, for example with P-256 present and no owner
      // password, or with a password and the standard key in place.
      return unavailable("the helper failed on the TPM", "try again later");
    case TpmDetails::Access::silent:
      return unavailable("the TPM has stopped answering",
                         "restart the machine; if it goes on, update the TPM's firmware");
    case TpmDetails::Access::denied:
      return unavailable("the helper failed on the TPM",
                         "run this check with sudo for what the TPM says");
    // Takes absent and failed, where the check itself got no answers from the TPM.
    default:
      return unavailable("the helper failed on the TPM, and the TPM does not answer this check",
                         "try again later");
  }
}

}  // namespace

Verdict decide(const Facts& f) {
  if (!f.helper.present)
    return unavailable("the helper is not installed at " + f.helper.path,
                       "install the ostrel-helpers package");
  switch (f.create.outcome) {
    case Outcome::answered:
      break;
    case Outcome::noHardware:
      // A hidden device is not a missing one: with present false and hidden true, the verdict is
      // about access and comes from noAccess.
      if (!f.tpm.present && !f.tpm.hidden && !f.tpm.path.empty()) return noTpm(f);
      return noAccess(f);
    case Outcome::hung:
      return unavailable(
          "the helper did not answer \"create\" in time: the TPM is too slow or "
          "has stopped answering",
          "restart the machine; if it goes on, update the TPM's firmware");
    case Outcome::errorLine:
      return failedOnTheTpm(f);
    // Takes the outcomes not named above, notRun among them, so that only an answered "create"
    // gets as far as the test of "sign".
    default:
      return unavailable("the helper does not answer as it should",
                         "reinstall the ostrel-helpers package");
  }
  // An answer is not enough, the signature must verify too. Reason and fix are chosen apart:
  // answered but not verified gives "does not give a signature that verifies" with the reinstall
  // advice, while errorLine gives the same reason with "try again later".
  if (f.sign.outcome != Outcome::answered || !f.sign.verified)
    return unavailable(
        f.sign.outcome == Outcome::hung ? "the helper did not answer \"sign\" in time"
                                        : "a new key does not give a signature that verifies",
        f.sign.outcome == Outcome::errorLine ? "try again later"
                                             : "reinstall the ostrel-helpers package");
  Verdict verdict{.available = true};
  // Lockout leaves the verdict available and the fix empty; the reason serves as a caveat. Where
  // the TPM could not be asked, inLockout keeps its default of false and no caveat appears.
  if (f.details.inLockout)
    verdict.reason = "the TPM is in dictionary-attack lockout, which these keys are exempt from";
  return verdict;
}

}  // namespace ostrel::check
