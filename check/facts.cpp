#include "check/facts.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "device-key/base64.h"
#include "device-key/error_line.h"
#include "common/p256.h"
#include "device-key/tpm/storage_key.h"
#include "device-key/contract/tpm_address.h"
#include "device-key/tpm/tpm_connection.h"

namespace ostrel::check {
namespace {

using Clock = std::chrono::steady_clock;

Bytes bytesOfBase64(const nlohmann::json& text) {
  return text.is_string() ? decodeBase64(text.get<std::string>()).value_or(Bytes{}) : Bytes{};
}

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

std::uint32_t property(const TPML_TAGGED_TPM_PROPERTY& list, TPM2_PT which) {
  for (std::uint32_t i = 0; i < list.count; ++i)
    if (list.tpmProperty[i].property == which) return list.tpmProperty[i].value;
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

// What the TPM says, with the module's own connection (its limits on every
// wait) and its own check of the persistent storage key.
TpmDetails askTpm(const std::string& tcti) {
  TpmDetails details;
  silenceTpmLibraries();
  try {
    TpmConnection tpm(tcti);
    switch (tpm.reach()) {
      case TpmReach::reached:
        break;
      case TpmReach::absent:
        return {.access = TpmDetails::Access::absent};
      case TpmReach::denied:
        return {.access = TpmDetails::Access::denied};
      case TpmReach::failed:
        return {.access = TpmDetails::Access::failed};
    }
    try {
      const auto fixed = getCapability(tpm, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_FIXED, TPM2_MAX_TPM_PROPERTIES);
      const auto& f = fixed->data.tpmProperties;
      details.manufacturer = fourChars(property(f, TPM2_PT_MANUFACTURER));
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
                           std::to_string(revision / 100) + "." +
                           (revision % 100 < 10 ? "0" : "") + std::to_string(revision % 100);
      const auto variable = getCapability(tpm, TPM2_CAP_TPM_PROPERTIES, TPM2_PT_VAR, TPM2_MAX_TPM_PROPERTIES);
      const auto& v = variable->data.tpmProperties;
      const std::uint32_t permanent = property(v, TPM2_PT_PERMANENT);
      details.ownerAuthSet = (permanent & TPMA_PERMANENT_OWNERAUTHSET) != 0;
      details.inLockout = (permanent & TPMA_PERMANENT_INLOCKOUT) != 0;
      details.lockoutCounter = property(v, TPM2_PT_LOCKOUT_COUNTER);
      details.maxAuthFail = property(v, TPM2_PT_MAX_AUTH_FAIL);
      details.lockoutRecovery = property(v, TPM2_PT_LOCKOUT_RECOVERY);
      const auto curves = getCapability(tpm, TPM2_CAP_ECC_CURVES, 0, TPM2_MAX_ECC_CURVES);
      for (std::uint32_t i = 0; i < curves->data.eccCurves.count; ++i)
        details.eccP256 |= curves->data.eccCurves.eccCurves[i] == TPM2_ECC_NIST_P256;
      const auto start = Clock::now();
      auto key = StorageKey::persistent(tpm);
      details.readPublic = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
      if (key) details.persistentKey = key->isOwnersStandard() ? TpmDetails::PersistentKey::standard
                                                               : TpmDetails::PersistentKey::other;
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

std::string FileFact::modeText() const {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

HelperRun runHelper(const std::string& helper, const std::string& request,
                    std::chrono::milliseconds limit, std::string* out) {
  HelperRun run;
  int in[2], output[2], error[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {.outcome = HelperRun::Outcome::broken};
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(error, O_CLOEXEC) != 0) {
    for (const int fd : {in[0], in[1]}) ::close(fd);
    return {.outcome = HelperRun::Outcome::broken};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, error[1], 2);
  char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
  char* envp[] = {nullptr};  // a host gives the helper nothing of its own
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  for (const int fd : {in[0], output[1], error[1]}) ::close(fd);
  if (spawned != 0) {
    for (const int fd : {in[1], output[0], error[0]}) ::close(fd);
    return {.outcome = HelperRun::Outcome::broken};
  }
  // The request is small: it fits in the pipe, and then the input ends. A
  // helper that has ended already makes the write fail with EPIPE, and the
  // SIGPIPE that comes with it, which would end this program without a
  // word, is held back and taken off here.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  const bool written = ::write(in[1], request.data(), request.size()) ==
                       static_cast<ssize_t>(request.size());
  if (!written) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(in[1]);
  std::string stdoutText, stderrText;
  const auto deadline = start + limit;
  bool hung = false;
  pollfd fds[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      hung = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? stdoutText : stderrText).append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (out) *out = stdoutText;
  const bool exited = written && WIFEXITED(status);
  run.outcome = HelperRun::Outcome::broken;
  if (hung)
    run.outcome = HelperRun::Outcome::hung;
  else if (exited && WEXITSTATUS(status) == 1 && stdoutText.empty() && stderrText == kErrorLine)
    run.outcome = HelperRun::Outcome::errorLine;
  else if (exited && WEXITSTATUS(status) == 0 && stderrText.empty())
    run.outcome = HelperRun::Outcome::answered;
  return run;
}

Facts gather(const Config& config) {
  Facts facts{.tcti = config.tcti};
  facts.tpm = fileFact(tpmFile(config.tcti));
  facts.rawDevice = fileFact("/dev/tpm0");
  facts.mayOpenTpm =
      facts.tpm.present && ::faccessat(AT_FDCWD, facts.tpm.path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  facts.virtualMachine = runsInAVirtualMachine();
  facts.helper = fileFact(config.helper);
  facts.helperSetgidTss = facts.helper.present && (facts.helper.mode & S_ISGID) && facts.helper.group == "tss";
  facts.statOverride = statOverride(config.statOverrides, config.helper);

  if (facts.helper.present) {
    std::string out;
    facts.create = runHelper(config.helper, R"({"action":"create"})", config.helperLimit, &out);
    if (facts.create.outcome == HelperRun::Outcome::answered) {
      const auto answer = nlohmann::json::parse(out, nullptr, false);
      if (answer == nlohmann::json{{"secure", false}}) {
        facts.create.outcome = HelperRun::Outcome::noHardware;
      } else if (answer.is_object() && answer.size() == 3 && answer.value("secure", false) &&
                 answer["key"].is_string() && answer["publicKey"].is_string()) {
        const nlohmann::json request = {{"action", "sign"}, {"key", answer["key"]},
                                        {"message", "aGVsbG8="}};
        facts.sign = runHelper(config.helper, request.dump(), config.helperLimit, &out);
        const auto signed_ = nlohmann::json::parse(out, nullptr, false);
        const Bytes point = bytesOfBase64(answer["publicKey"]);
        facts.sign.verified =
            facts.sign.outcome == HelperRun::Outcome::answered && signed_.is_object() &&
            signed_.value("publicKey", "") == answer["publicKey"] &&
            verifySignature(point, Bytes{'h', 'e', 'l', 'l', 'o'},
                            bytesOfBase64(signed_.value("signature", nlohmann::json())));
        if (facts.sign.outcome == HelperRun::Outcome::answered && !facts.sign.verified)
          facts.sign.outcome = HelperRun::Outcome::broken;
      } else {
        facts.create.outcome = HelperRun::Outcome::broken;
      }
    }
  }

  if ((facts.tpm.present && !facts.mayOpenTpm) || facts.tpm.hidden)
    facts.details.access = TpmDetails::Access::denied;
  else if (facts.tpm.present || facts.tpm.path.empty()) facts.details = askTpm(config.tcti);
  return facts;
}

}  // namespace ostrel::check
