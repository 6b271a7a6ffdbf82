#include "device-key/contract/tpm_address.h"

#include <sys/un.h>

#include <charconv>
#include <map>
#include <string_view>

#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

// "a=1,b=2" as its options; false when one is malformed or repeated.
bool options(std::string_view text, std::map<std::string_view, std::string_view>& out) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view option = text.substr(0, comma);
    const auto equals = option.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    if (!out.emplace(option.substr(0, equals), option.substr(equals + 1)).second) return false;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;
  }
  return true;
}

}  // namespace

TpmAddress parseTcti(const std::string& tcti) {
  const auto colon = tcti.find(':');
  if (colon == std::string::npos) throw KeyStoreError("unknown TCTI");
  const std::string_view name = std::string_view(tcti).substr(0, colon);
  const std::string_view conf = std::string_view(tcti).substr(colon + 1);
  TpmAddress address;
  if (name == "device") {
    if (conf.empty()) throw KeyStoreError("no TPM device");
    address.kind = TpmAddress::Kind::device;
    address.path = conf;
    return address;
  }
  std::map<std::string_view, std::string_view> option;
  if (name != "swtpm" || !options(conf, option)) throw KeyStoreError("unknown TCTI");
  if (option.size() == 1 && option.contains("path") && !option["path"].empty()) {
    address.kind = TpmAddress::Kind::unixSocket;
    address.path = option["path"];
    if (address.path.size() >= sizeof(sockaddr_un::sun_path))
      throw KeyStoreError("socket path too long");
    return address;
  }
  if (option.size() == 2 && option.contains("host") && option.contains("port") &&
      !option["host"].empty()) {
    address.kind = TpmAddress::Kind::tcpSocket;
    address.path = option["host"];
    const std::string_view port = option["port"];
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (error != std::errc() || end != port.data() + port.size() || address.port == 0)
      throw KeyStoreError("bad TCTI port");
    return address;
  }
  throw KeyStoreError("unknown TCTI");
}

}  // namespace ostrel
