// The verdict for each kind of machine, from facts made up as the check
// would find them.
#include "check/verdict.h"

#include <gtest/gtest.h>

namespace ostrel::check {
namespace {

using Outcome = HelperRun::Outcome;

// A machine where everything works: the package's helper, setgid tss, on a
// TPM that only tss may open.
Facts working() {
  Facts f;
  f.tcti = "device:/dev/tpmrm0";
  f.tpm = {.path = "/dev/tpmrm0", .present = true, .owner = "tss", .group = "tss", .mode = 0660};
  f.rawDevice = {
      .path = "/dev/tpm0", .present = true, .owner = "tss", .group = "root", .mode = 0660};
  f.helper = {.path = "/usr/libexec/ostrel/ostrel-device-key",
              .present = true,
              .owner = "root",
              .group = "tss",
              .mode = 02755};
  // Set apart from the mode 02755 above, whose leading 2 is the setgid bit: decide tests this flag
  // and uses the mode only for text, so a case that takes setgid away must clear the flag.
  f.helperSetgidTss = true;
  f.create = {.outcome = Outcome::answered, .took = std::chrono::milliseconds(300)};
  f.sign = {.outcome = Outcome::answered, .took = std::chrono::milliseconds(90), .verified = true};
  // Fits a TPM closed to this user. A case that only makes "create" fail therefore ends in the
  // advice to use sudo; one that needs the TPM's own answers must set asked.
  f.details.access = TpmDetails::Access::denied;
  return f;
}

TEST(Verdict, ForEachKindOfMachine) {
  struct Case {
    const char* what;
    void (*change)(Facts&);
    bool available;
    const char* reason;  // a part of it; "" for none at all
    const char* fix;     // a part of it
  };
  const Case cases[] = {
      {"all works", [](Facts&) {}, true, "", ""},
      {"lockout", [](Facts& f) { f.details.inLockout = true; }, true, "lockout", ""},
      {"no TPM",
       [](Facts& f) {
         f.tpm.present = f.rawDevice.present = false;
         f.create.outcome = Outcome::noHardware;
         f.sign.outcome = Outcome::notRun;
       },
       false, "no TPM at /dev/tpmrm0", "firmware settings"},
      {"no TPM in a virtual machine",
       [](Facts& f) {
         f.tpm.present = f.rawDevice.present = false;
         f.virtualMachine = true;
         f.create.outcome = Outcome::noHardware;
       },
       false, "virtual machine", "add a virtual TPM"},
      {"an old kernel",
       [](Facts& f) {
         f.tpm.present = false;
         f.create.outcome = Outcome::noHardware;
       },
       false, "resource manager", "4.12"},
      {"an override",
       [](Facts& f) {
         f.helper.group = "root";
         f.helper.mode = 0755;
         f.helperSetgidTss = false;
         f.statOverride = "root root 0755";
         f.create.outcome = Outcome::noHardware;
       },
       false, "dpkg-statoverride (root root 0755)",
       "dpkg-statoverride --remove /usr/libexec/ostrel/ostrel-device-key"},
      {"a copy not from the package, as cmake --install leaves it",
       [](Facts& f) {
         f.helper.mode = 0755;
         f.helperSetgidTss = false;
         f.create.outcome = Outcome::noHardware;
       },
       false,
       "not setgid tss (root:tss 0755), and this user may not open /dev/tpmrm0 (tss:tss 0660)",
       "`cmake --install` put in place is not setgid: make it so with `sudo chgrp tss "
       "/usr/libexec/ostrel/ostrel-device-key && sudo chmod 2755 "
       "/usr/libexec/ostrel/ostrel-device-key`"},
      {"no TPM passed into a container",
       [](Facts& f) {
         f.tpm.present = f.rawDevice.present = false;
         f.container = "docker";
         f.create.outcome = Outcome::noHardware;
       },
       false, "no TPM at /dev/tpmrm0 in this container (docker)",
       "pass the host's /dev/tpmrm0 into the container (`--device /dev/tpmrm0` for docker and "
       "podman)"},
      {"no TPM passed into a container, in a virtual machine",
       [](Facts& f) {
         f.tpm.present = f.rawDevice.present = false;
         f.container = "podman";
         f.virtualMachine = true;
         f.create.outcome = Outcome::noHardware;
       },
       false, "in this container (podman)",
       "if the host has no TPM either, first add a virtual TPM to this virtual machine"},
      {"a container given the driver's device alone",
       [](Facts& f) {
         f.tpm.present = false;
         f.container = "docker";
         f.create.outcome = Outcome::noHardware;
       },
       false, "in this container (docker), which was given /dev/tpm0 alone",
       "--device /dev/tpmrm0"},
      {"a TPM passed into a container with the host's group id",
       [](Facts& f) {
         f.tpm.group = "995";
         f.container = "docker";
         f.create.outcome = Outcome::noHardware;
       },
       false, "at /dev/tpmrm0 (tss:995 0660) in this container (docker)",
       "give the container's group tss the group id that /dev/tpmrm0 has on the host"},
      {"a TPM this user may not even look at",
       [](Facts& f) {
         f.tpm.present = false;
         f.tpm.hidden = true;
         f.helperSetgidTss = false;
         f.create.outcome = Outcome::noHardware;
       },
       false, "not setgid tss", "ostrel-helpers package"},
      {"no helper", [](Facts& f) { f.helper.present = false; }, false, "not installed",
       "install the ostrel-helpers package"},
      {"owner password, no persistent key",
       [](Facts& f) {
         f.create.outcome = Outcome::errorLine;
         f.details.access = TpmDetails::Access::asked;
         f.details.eccP256 = true;
         f.details.ownerAuthSet = true;
       },
       false, "owner password is set and there is no persistent storage key", "systemd-tpm2-setup"},
      {"owner password, another key at 0x81000001",
       [](Facts& f) {
         f.create.outcome = Outcome::errorLine;
         f.details.access = TpmDetails::Access::asked;
         f.details.eccP256 = true;
         f.details.ownerAuthSet = true;
         f.details.persistentKey = TpmDetails::PersistentKey::other;
       },
       false, "not the owner's standard storage key", "0x81000001"},
      {"no ECC P-256",
       [](Facts& f) {
         f.create.outcome = Outcome::errorLine;
         f.details.access = TpmDetails::Access::asked;
       },
       false, "ECC P-256", "the keys need ECC P-256"},
      {"a failure the user may not look into",
       [](Facts& f) { f.create.outcome = Outcome::errorLine; }, false, "failed on the TPM", "sudo"},
      {"a TPM that stopped answering",
       [](Facts& f) {
         f.create.outcome = Outcome::errorLine;
         f.details.access = TpmDetails::Access::silent;
       },
       false, "stopped answering", "restart"},
      {"a helper that hangs", [](Facts& f) { f.create.outcome = Outcome::hung; }, false,
       "did not answer \"create\" in time", "restart"},
      {"a signature that does not verify", [](Facts& f) { f.sign.verified = false; }, false,
       "does not give a signature that verifies", "reinstall"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Facts f = working();
    c.change(f);
    const Verdict v = decide(f);
    EXPECT_EQ(v.available, c.available);
    if (*c.reason == '\0')
      EXPECT_EQ(v.reason, "");
    else
      EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    EXPECT_NE(v.fix.find(c.fix), std::string::npos) << v.fix;
    if (c.available) {
      EXPECT_EQ(v.fix, "");
    } else {
      ASSERT_STRNE(c.fix, "") << "every verdict that is not available names a fix";
    }
  }
}

}  // namespace
}  // namespace ostrel::check
