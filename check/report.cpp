#include "check/report.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace ostrel::check {
namespace {

std::string file(const FileFact& f) {
  if (f.hidden) return f.path + ": this user may not look at it";
  if (!f.present) return f.path + ": not there";
  return f.path + ": " + f.owner + ":" + f.group + " " + f.modeText();
}

const char* outcomeName(HelperRun::Outcome outcome) {
  switch (outcome) {
    case HelperRun::Outcome::notRun:
      return "not run";
    case HelperRun::Outcome::answered:
      return "answered";
    case HelperRun::Outcome::noHardware:
      return "no secure hardware";
    case HelperRun::Outcome::errorLine:
      return "error line";
    case HelperRun::Outcome::hung:
      return "no answer in time";
    case HelperRun::Outcome::broken:
      return "broken answer";
  }
  return "?";
}

// The line of one run; `answer` says what an answer was.
std::string run(const char* action, const HelperRun& r, const char* answer) {
  std::string line = std::string(action) + ": ";
  switch (r.outcome) {
    case HelperRun::Outcome::notRun:
      return line + "not run";
    case HelperRun::Outcome::answered:
      line += answer;
      break;
    case HelperRun::Outcome::noHardware:
      line += "{\"secure\":false}, no secure hardware";
      break;
    case HelperRun::Outcome::errorLine:
      line += "the error line";
      break;
    case HelperRun::Outcome::hung:
      line += "no answer, killed";
      break;
    case HelperRun::Outcome::broken:
      line += "an answer that is not the protocol's";
      break;
  }
  return line + ", after " + std::to_string(r.took.count()) + " ms";
}

const char* accessName(TpmDetails::Access access) {
  switch (access) {
    case TpmDetails::Access::asked:
      return "asked";
    case TpmDetails::Access::denied:
      return "denied";
    case TpmDetails::Access::absent:
      return "absent";
    case TpmDetails::Access::silent:
      return "silent";
    case TpmDetails::Access::failed:
      return "failed";
  }
  return "?";
}

const char* endorsementName(TpmDetails::Endorsement endorsement) {
  switch (endorsement) {
    case TpmDetails::Endorsement::certified:
      return "certified";
    case TpmDetails::Endorsement::uncertified:
      return "uncertified";
    case TpmDetails::Endorsement::unusable:
      break;
  }
  return "unusable";
}

const char* persistentName(TpmDetails::PersistentKey key) {
  switch (key) {
    case TpmDetails::PersistentKey::absent:
      return "absent";
    case TpmDetails::PersistentKey::standard:
      return "standard";
    case TpmDetails::PersistentKey::other:
      return "other";
  }
  return "?";
}

// What the EK certificate says of its TPM: "STM ST33HTPHAHB4 version
// 00490004", without what it does not name.
std::string tpmText(const TpmName& tpm) {
  std::string text;
  for (const std::string& part :
       {tpm.manufacturer, tpm.model, tpm.version.empty() ? "" : "version " + tpm.version})
    if (!part.empty()) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Key attestation where the `kind` EK has no certificate in the TPM: the
// service of its maker that a server asks (at `address`, and `otherForms`
// of it), or none (an empty `address`).
std::string uncertifiedLine(const std::string& kind, const std::string& service,
                            const std::string& address, bool otherForms) {
  const std::string start =
      "Key attestation: the " + kind + " endorsement key has no certificate in the TPM; ";
  if (address.empty()) return start + "a server must decide on the key alone";
  return start + "a server asks its maker's service for it (completeEnrollment): " + service +
         ", at " + address + (otherForms ? " (or the same digest in its other forms)" : "");
}

// Key attestation from enroll's answer.
std::string attestationLine(const Attestation& a) {
  if (!a.certificate)
    return a.service
               ? uncertifiedLine(a.endorsementKey, a.service->name, a.service->addresses.front(),
                                 a.service->addresses.size() > 1)
               : uncertifiedLine(a.endorsementKey, "", "", false);
  const EndorsementCertificate& c = *a.certificate;
  const ChainReach& reach = c.reach;
  std::string line = std::string("Key attestation: ") +
                     (reach.kind == ChainReach::Kind::failed ? "" : "possible; ") + "the " +
                     a.endorsementKey + " endorsement key has its maker's certificate, issued by " +
                     c.issuer;
  line += c.tpm && !tpmText(*c.tpm).empty() ? ", for the TPM " + tpmText(*c.tpm)
                                            : ", which does not name its TPM";
  line += "; its chain";
  if (a.chainCertificates > 0)
    line += " (" + std::to_string(a.chainCertificates) +
            (a.chainCertificates == 1 ? " certificate" : " certificates") + " from the TPM)";
  switch (reach.kind) {
    case ChainReach::Kind::reached:
      return line + " reaches " + reach.name + " of the makers' set";
    case ChainReach::Kind::outside:
      line += " ends at " + reach.name + ", which is not in the makers' set";
      if (c.makersCertificates == 0)
        line += " (there is no makers' certificate at " + c.makers + ")";
      return line +
             ": a server must trust that CA itself, as for a software TPM or a company's own CA";
    case ChainReach::Kind::failed:
      break;
  }
  return line + " does not verify: " + reach.reason +
         (reach.name.empty() ? "" : " (" + reach.name + ")");
}

constexpr const char* kUnusable =
    "the endorsement key cannot be used (its certificate is not its key's, cannot be read, or the "
    "endorsement hierarchy has a password)";

// Key attestation from what the TPM says, where enroll did not run or
// found no TPM: what this user may ask of it.
std::string attestationLine(const TpmDetails& d) {
  switch (d.endorsement) {
    case TpmDetails::Endorsement::certified:
      return "Key attestation: possible; the " + d.endorsementKind.str() +
             " endorsement key has its maker's certificate, issued by " + d.certificateIssuer.str();
    case TpmDetails::Endorsement::uncertified:
      return uncertifiedLine(d.endorsementKind.str(), d.serviceName.str(), d.serviceAddress.str(),
                             false);
    case TpmDetails::Endorsement::unusable:
      break;
  }
  return std::string("Key attestation: not possible; ") + kUnusable;
}

const char* reachName(ChainReach::Kind kind) {
  switch (kind) {
    case ChainReach::Kind::reached:
      return "makers";
    case ChainReach::Kind::outside:
      return "outside";
    case ChainReach::Kind::failed:
      break;
  }
  return "failed";
}

nlohmann::json attestationJson(const std::optional<Attestation>& a) {
  if (!a) return nullptr;
  nlohmann::json j = {{"endorsementKey", a->endorsementKey},
                      {"chainCertificates", a->chainCertificates},
                      {"certificate", nullptr},
                      {"service", nullptr}};
  if (a->service) j["service"] = {{"name", a->service->name}, {"addresses", a->service->addresses}};
  if (!a->certificate) return j;
  const EndorsementCertificate& c = *a->certificate;
  nlohmann::json tpm = nullptr;
  if (c.tpm)
    tpm = {{"manufacturer", c.tpm->manufacturer},
           {"model", c.tpm->model},
           {"version", c.tpm->version}};
  nlohmann::json chain = {{"reach", reachName(c.reach.kind)}, {"name", c.reach.name}};
  if (c.reach.kind != ChainReach::Kind::reached) chain["reason"] = c.reach.reason;
  j["certificate"] = {{"issuer", c.issuer},
                      {"tpm", tpm},
                      {"makers", {{"path", c.makers}, {"certificates", c.makersCertificates}}},
                      {"chain", chain}};
  return j;
}

nlohmann::json fileJson(const FileFact& f) {
  nlohmann::json j = {{"path", f.path}, {"present", f.present}, {"hidden", f.hidden}};
  if (f.present) {
    j["owner"] = f.owner;
    j["group"] = f.group;
    j["mode"] = f.modeText();
  }
  return j;
}

}  // namespace

std::string textReport(const Facts& f, const Verdict& v, bool colour) {
  std::string out;
  const auto line = [&](const std::string& text) { out += text + "\n"; };
  line("TPM of the helper (" + f.tcti + "): " + file(f.tpm) +
       (f.tpm.present
            ? std::string(f.mayOpenTpm ? "; this user may open it" : "; this user may not open it")
            : ""));
  line("TPM driver device: " + file(f.rawDevice));
  line(std::string("Machine: ") +
       (f.virtualMachine ? "a virtual machine" : "not a virtual machine") +
       (f.container.empty() ? "" : "; a container (" + f.container + ")"));
  line("Helper: " + file(f.helper) +
       (f.helper.present ? std::string(f.helperSetgidTss ? "; setgid tss" : "; not setgid tss")
                         : ""));
  line("dpkg-statoverride for the helper: " + f.statOverride.value_or("none"));
  line(run("Helper \"create\"", f.create, "a new key"));
  line(run("Helper \"sign\"", f.sign, "a signature that verifies"));
  line(run("Helper \"enroll\"", f.enroll, "an attestation key and the endorsement key"));
  const TpmDetails& d = f.details;
  switch (d.access) {
    case TpmDetails::Access::asked: {
      line("TPM: manufacturer " + d.manufacturer.str() +
           (d.vendor.empty() ? "" : " (" + d.vendor.str() + ")") + ", firmware " +
           d.firmware.str() + ", TPM " + d.tpmVersion.str());
      line(std::string("ECC P-256: ") + (d.eccP256 ? "supported" : "not supported"));
      line(std::string("Owner password: ") + (d.ownerAuthSet ? "set" : "not set"));
      line(std::string("Dictionary-attack lockout: ") +
           (d.inLockout ? "in lockout" : "not in lockout") + " (" +
           std::to_string(d.lockoutCounter) + " of " + std::to_string(d.maxAuthFail) +
           " failures; recovery " + std::to_string(d.lockoutRecovery) + " s)");
      const char* key = d.persistentKey == TpmDetails::PersistentKey::absent ? "absent"
                        : d.persistentKey == TpmDetails::PersistentKey::standard
                            ? "the owner's standard storage key"
                            : "present, but not the owner's standard storage key";
      line(std::string("Persistent storage key 0x81000001: ") + key);
      char took[32];
      std::snprintf(took, sizeof took, "%.2f ms", static_cast<double>(d.readPublic.count()) / 1000);
      line(std::string("One ReadPublic: ") + took);
      break;
    }
    case TpmDetails::Access::denied:
      line("TPM details: this user may not ask the TPM; run with sudo for them");
      break;
    case TpmDetails::Access::absent:
      line("TPM details: there is no TPM to ask");
      break;
    case TpmDetails::Access::silent:
      line("TPM details: the TPM did not answer in time");
      break;
    case TpmDetails::Access::failed:
      line("TPM details: the TPM refused to tell");
      break;
  }
  // Key attestation: from enroll's answer where there is one. Where enroll
  // failed, that it did, with what the TPM says of the endorsement key
  // where that tells why; where it did not run or found no TPM, what this
  // user may ask of the TPM.
  if (f.attestation) {
    line(attestationLine(*f.attestation));
  } else if (f.enroll.outcome != HelperRun::Outcome::notRun &&
             f.enroll.outcome != HelperRun::Outcome::noHardware) {
    const bool unusable =
        d.access == TpmDetails::Access::asked && d.endorsement == TpmDetails::Endorsement::unusable;
    line(std::string("Key attestation: not possible; the helper's \"enroll\" failed") +
         (unusable ? std::string("; ") + kUnusable : ""));
  } else if (d.access == TpmDetails::Access::asked) {
    line(attestationLine(d));
  }
  const char* on = colour ? (v.available ? "\033[1;32m" : "\033[1;31m") : "";
  const char* off = colour ? "\033[0m" : "";
  if (v.available)
    line(std::string(on) + "Verdict: hardware keys are available to this user" + off +
         (v.reason.empty() ? "" : " (" + v.reason + ")"));
  else
    line(std::string(on) + "Verdict: hardware keys are not available to this user" + off + ": " +
         v.reason + ". Fix: " + v.fix + ".");
  return out;
}

std::string jsonReport(const Facts& f, const Verdict& v) {
  const TpmDetails& d = f.details;
  nlohmann::json details = {{"access", accessName(d.access)}};
  if (d.access == TpmDetails::Access::asked) {
    details.update({{"manufacturer", d.manufacturer.str()},
                    {"vendor", d.vendor.str()},
                    {"firmware", d.firmware.str()},
                    {"tpmVersion", d.tpmVersion.str()},
                    {"eccP256", d.eccP256},
                    {"ownerAuthSet", d.ownerAuthSet},
                    {"inLockout", d.inLockout},
                    {"lockoutCounter", d.lockoutCounter},
                    {"maxAuthFail", d.maxAuthFail},
                    {"lockoutRecovery", d.lockoutRecovery},
                    {"persistentKey", persistentName(d.persistentKey)},
                    {"readPublicMs", static_cast<double>(d.readPublic.count()) / 1000},
                    {"endorsement", endorsementName(d.endorsement)}});
    if (d.endorsement != TpmDetails::Endorsement::unusable)
      details["endorsementKey"] = d.endorsementKind.str();
    if (d.endorsement == TpmDetails::Endorsement::certified)
      details["certificateIssuer"] = d.certificateIssuer.str();
    if (!d.serviceAddress.empty())
      details["service"] = {{"name", d.serviceName.str()}, {"address", d.serviceAddress.str()}};
  }
  nlohmann::json helper = fileJson(f.helper);
  helper["setgidTss"] = f.helperSetgidTss;
  helper["statOverride"] = f.statOverride ? nlohmann::json(*f.statOverride) : nlohmann::json();
  nlohmann::json tpm = fileJson(f.tpm);
  tpm["mayOpen"] = f.mayOpenTpm;
  const nlohmann::json report = {
      {"tcti", f.tcti},
      {"tpm", tpm},
      {"driverDevice", fileJson(f.rawDevice)},
      {"virtualMachine", f.virtualMachine},
      {"container", f.container.empty() ? nlohmann::json() : nlohmann::json(f.container)},
      {"helper", helper},
      {"create", {{"outcome", outcomeName(f.create.outcome)}, {"ms", f.create.took.count()}}},
      {"sign",
       {{"outcome", outcomeName(f.sign.outcome)},
        {"ms", f.sign.took.count()},
        {"verified", f.sign.verified}}},
      {"enroll", {{"outcome", outcomeName(f.enroll.outcome)}, {"ms", f.enroll.took.count()}}},
      {"attestation", attestationJson(f.attestation)},
      {"details", details},
      {"available", v.available},
      {"reason", v.reason},
      {"fix", v.fix},
  };
  // The texts come from the system (user and group names) and the TPM's
  // certificate as well as from us: a byte that is not UTF-8 is replaced,
  // not a reason to give no report.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace ostrel::check
