#include "check/facts.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "check/answers.h"
#include "device-key/contract/tpm_address.h"

namespace ostrel::check {
namespace {

FileFact fileFact(const std::string& path) {
  FileFact fact{.path = path};
  struct stat st {};
  if (path.empty()) return fact;
  if (::stat(path.c_str(), &st) != 0) {
    fact.hidden = errno == EACCES;
    return fact;
  }
  fact.present = true;
  fact.mode = st.st_mode & 07777;
  char buffer[4096];
  passwd pwEntry{};
  passwd* pw = nullptr;
  group grEntry{};
  group* gr = nullptr;
  const bool named = ::getpwuid_r(st.st_uid, &pwEntry, buffer, sizeof buffer, &pw) == 0 && pw;
  fact.owner = named ? pw->pw_name : std::to_string(st.st_uid);
  const bool grouped = ::getgrgid_r(st.st_gid, &grEntry, buffer, sizeof buffer, &gr) == 0 && gr;
  fact.group = grouped ? gr->gr_name : std::to_string(st.st_gid);
  return fact;
}

// The device's or socket's path of the TPM; empty for one over TCP or a
// name that is not a TPM's.
std::string tpmFile(const std::string& tcti) {
  try {
    return parseTcti(tcti).file();
  } catch (const KeyStoreError&) {
    return "";
  }
}

bool runsInAVirtualMachine() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.starts_with("flags") && line.find(" hypervisor") != std::string::npos) return true;
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Docker leaves /.dockerenv in every container and podman
// /run/.containerenv; systemd-nspawn, LXC and other engines that follow
// systemd's container interface name themselves in /run/systemd/container.
std::string containerEngine(const std::string& root) {
  const std::string at = root.ends_with('/') ? root : root + "/";
  if (exists(at + "run/.containerenv")) return "podman";
  if (exists(at + ".dockerenv")) return "docker";
  std::ifstream named(at + "run/systemd/container");
  std::string name;
  if (named >> name) return name;
  return exists(at + "run/systemd/container") ? "unnamed" : "";
}

namespace {

// "owner group mode" of a dpkg-statoverride entry for `path`.
std::optional<std::string> statOverride(const std::string& file, const std::string& path) {
  std::ifstream in(file);
  std::string owner, group, mode, entry;
  while (in >> owner >> group >> mode && std::getline(in >> std::ws, entry))
    if (entry == path) {
      std::string found = owner;
      found.append(" ").append(group).append(" ").append(mode);
      return found;
    }
  return std::nullopt;
}

// "enroll", and what its answer says of the endorsement key.
void enroll(const Config& config, Facts& facts) {
  std::string out;
  facts.enroll = runHelper(config.helper, R"({"action":"enroll"})", config.helperLimit, &out);
  if (facts.enroll.outcome != HelperRun::Outcome::answered) return;
  const EnrollAnswer enrolled = readEnroll(out);
  if (enrolled.kind == EnrollAnswer::Kind::keys)
    facts.attestation =
        attest(enrolled.endorsementKey, enrolled.certificate, enrolled.chain, config.makers);
  if (facts.attestation && !facts.attestation->certificate)
    facts.attestation->service = makersService(enrolled.manufacturer, enrolled.endorsementKey);
  if (enrolled.kind == EnrollAnswer::Kind::noHardware)
    facts.enroll.outcome = HelperRun::Outcome::noHardware;
  else if (!facts.attestation)
    facts.enroll.outcome = HelperRun::Outcome::broken;
}

}  // namespace

std::string FileFact::modeText() const {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

Facts gather(const Config& config) {
  Facts facts{.tcti = config.tcti};
  facts.tpm = fileFact(tpmFile(config.tcti));
  facts.rawDevice = fileFact("/dev/tpm0");
  facts.mayOpenTpm = facts.tpm.present &&
                     ::faccessat(AT_FDCWD, facts.tpm.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  facts.virtualMachine = runsInAVirtualMachine();
  facts.container = containerEngine(config.containerMarks);
  facts.helper = fileFact(config.helper);
  facts.helperSetgidTss =
      facts.helper.present && (facts.helper.mode & S_ISGID) && facts.helper.group == "tss";
  facts.statOverride = statOverride(config.statOverrides, config.helper);

  if (facts.helper.present) {
    std::string out;
    facts.create = runHelper(config.helper, R"({"action":"create"})", config.helperLimit, &out);
    if (facts.create.outcome == HelperRun::Outcome::answered) {
      const CreateAnswer created = readCreate(out);
      if (created.kind == CreateAnswer::Kind::noHardware) {
        facts.create.outcome = HelperRun::Outcome::noHardware;
      } else if (created.kind == CreateAnswer::Kind::key) {
        const nlohmann::json request = {
            {"action", "sign"}, {"key", created.key}, {"message", "aGVsbG8="}};
        facts.sign = runHelper(config.helper, request.dump(), config.helperLimit, &out);
        facts.sign.verified = facts.sign.outcome == HelperRun::Outcome::answered &&
                              signatureVerifies(out, created, Bytes{'h', 'e', 'l', 'l', 'o'});
        if (facts.sign.outcome == HelperRun::Outcome::answered && !facts.sign.verified)
          facts.sign.outcome = HelperRun::Outcome::broken;
        // After a "sign" that hung, the TPM would keep "enroll" to the limit too.
        if (facts.sign.outcome != HelperRun::Outcome::hung) enroll(config, facts);
      } else {
        facts.create.outcome = HelperRun::Outcome::broken;
      }
    }
  }

  if ((facts.tpm.present && !facts.mayOpenTpm) || facts.tpm.hidden)
    facts.details.access = TpmDetails::Access::denied;
  else if (facts.tpm.present || facts.tpm.path.empty())
    facts.details = askTpm(config.tcti);
  return facts;
}

}  // namespace ostrel::check
