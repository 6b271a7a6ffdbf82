// Where the TPM is, as a TCTI name says it: the one connection that the
// helper, its module and the check command use.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

struct TpmAddress {
  enum class Kind {
    device,      // "device:PATH": the kernel's character device, /dev/tpmrm0
    unixSocket,  // "swtpm:path=PATH": a software TPM's UNIX socket
    tcpSocket,   // "swtpm:host=ADDRESS,port=PORT": its TCP socket
  } kind = Kind::device;
  std::string path{};  // the device's or socket's path; for TCP the numeric address
  std::uint16_t port = 0;

  // The file that stands for the TPM (a device or a UNIX socket); empty
  // over TCP.
  std::string file() const { return kind == Kind::tcpSocket ? std::string() : path; }
};

// The address that `tcti` names. For "swtpm" the options are comma
// separated, each once, in any order; nothing is looked up, so a host is a
// numeric IPv4 or IPv6 address. Throws KeyStoreError for anything else.
TpmAddress parseTcti(const std::string& tcti);

}  // namespace ostrel
