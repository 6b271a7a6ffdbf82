// What the check command finds on this machine for this user: the TPM's
// device, the installed helper, the helper's own answers, and what the TPM
// says where this user may ask it. Gathering never fails: whatever cannot
// be found is recorded as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "check/endorsement.h"
#include "check/helper_run.h"
#include "check/tpm_details.h"

namespace ostrel::check {

// A file and its owner, group and mode.
struct FileFact {
  std::string path{};
  bool present = false;
  bool hidden = false;  // this user may not look: a folder above it is closed
  std::string owner{}, group{};
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky

  // The mode in octal, four digits: "2755".
  std::string modeText() const;
};

struct Facts {
  std::string tcti{};       // the one TPM connection the helper uses
  FileFact tpm{};           // its device or socket
  FileFact rawDevice{};     // /dev/tpm0, the kernel driver's own device
  bool mayOpenTpm = false;  // this user may read and write `tpm`
  bool virtualMachine = false;
  // The container engine that this runs under ("docker", "podman", or what
  // the engine wrote to /run/systemd/container); empty outside one.
  std::string container{};
  FileFact helper{};
  bool helperSetgidTss = false;
  std::optional<std::string> statOverride{};  // "owner group mode" when one is in force
  HelperRun create{}, sign{}, enroll{};
  // What enroll answered of the endorsement key, where it answered one.
  std::optional<Attestation> attestation{};
  TpmDetails details{};
};

struct Config {
  std::string helper{};  // the installed helper's path
  std::string tcti{};    // its TPM connection
  std::string makers{};  // the folder of the TPM makers' CA certificates
  std::string statOverrides = "/var/lib/dpkg/statoverride";
  // The folder where container engines leave their marks (/.dockerenv,
  // /run/.containerenv, /run/systemd/container): the root.
  std::string containerMarks = "/";
  std::chrono::milliseconds helperLimit{30000};
};

Facts gather(const Config& config);

// The container engine whose marks are under `root` (see Facts::container);
// empty where there are none.
std::string containerEngine(const std::string& root);

}  // namespace ostrel::check
