#include "testing/tpm_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace ostrel::harness {
namespace {

constexpr std::size_t kHeader = 10;

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // No SIGPIPE from a client that has gone; a device is written plainly.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One TPM message (command or response) from `fd`, or empty at its end.
std::vector<std::uint8_t> readMessage(int fd) {
  std::vector<std::uint8_t> message(kHeader);
  if (!readAll(fd, message.data(), kHeader)) return {};
  const std::uint32_t size = bigEndian32(message.data() + 2);
  if (size < kHeader || size > 65536) return {};
  message.resize(size);
  if (!readAll(fd, message.data() + kHeader, size - kHeader)) return {};
  return message;
}

// The TPM's response to `command`, on a connection of its own.
std::vector<std::uint8_t> forward(const std::string& tpmPath,
                                  const std::vector<std::uint8_t>& command) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unixAddress(tpmPath);
  std::vector<std::uint8_t> response;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      writeAll(fd, command.data(), command.size()))
    response = readMessage(fd);
  ::close(fd);
  return response;
}

}  // namespace

const char* name(TpmFault fault) {
  switch (fault) {
    case TpmFault::none:
      return "none";
    case TpmFault::dropBeforeForwarding:
      return "drop before forwarding";
    case TpmFault::dropAfterForwarding:
      return "drop after forwarding";
    case TpmFault::truncate:
      return "truncate";
    case TpmFault::flipHeader:
      return "flip header";
    case TpmFault::flipBody:
      return "flip body";
    case TpmFault::delay:
      return "delay";
    case TpmFault::silent:
      return "silent";
    case TpmFault::halfThenSilent:
      return "half then silent";
    case TpmFault::busy:
      return "busy";
  }
  return "?";
}

std::string commandName(std::uint32_t code) {
  static const std::map<std::uint32_t, const char*> names = {{0x131, "CreatePrimary"},
                                                             {0x153, "Create"},
                                                             {0x157, "Load"},
                                                             {0x15d, "Sign"},
                                                             {0x165, "FlushContext"},
                                                             {0x173, "ReadPublic"},
                                                             {0x17a, "GetCapability"},
                                                             {0x120, "EvictControl"},
                                                             {0x176, "StartAuthSession"},
                                                             {0x169, "NV_ReadPublic"},
                                                             {0x14e, "NV_Read"},
                                                             {0x151, "PolicySecret"},
                                                             {0x147, "ActivateCredential"},
                                                             {0x148, "Certify"}};
  const auto it = names.find(code);
  if (it != names.end()) return it->second;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return hex;
}

TpmProxy::TpmProxy(std::string tpmPath, std::string listenPath, Front front)
    : tpmPath_(std::move(tpmPath)), listenPath_(std::move(listenPath)), front_(front) {
  ::unlink(listenPath_.c_str());
  if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (front_ == Front::device) {
    listener_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    const char* device = listener_ >= 0 && ::grantpt(listener_) == 0 && ::unlockpt(listener_) == 0
                             ? ::ptsname(listener_)
                             : nullptr;
    if (!device) throw std::runtime_error("no pseudo-terminal");
    deviceSide_ = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios raw{};
    if (deviceSide_ < 0 || ::tcgetattr(deviceSide_, &raw) != 0 ||
        (::cfmakeraw(&raw), ::tcsetattr(deviceSide_, TCSANOW, &raw)) != 0 ||
        ::symlink(device, listenPath_.c_str()) != 0)
      throw std::runtime_error("cannot make a device at " + listenPath_);
    // Raw mode stays with the pseudo-terminal while its master side is
    // open; the proxy keeps no client's side, so that it sees when none is
    // open (POLLHUP).
    ::close(deviceSide_);
    deviceSide_ = -1;
    devicePath_ = device;
  } else {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(listenPath_);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("cannot listen at " + listenPath_);
  }
  thread_ = std::thread([this] { serve(); });
}

TpmProxy::~TpmProxy() {
  const char byte = 0;
  (void)!::write(stop_[1], &byte, 1);
  thread_.join();
  ::close(listener_);
  if (deviceSide_ >= 0) ::close(deviceSide_);
  ::close(stop_[0]);
  ::close(stop_[1]);
  ::unlink(listenPath_.c_str());
}

void TpmProxy::arm(const TpmFaultPlan& plan) {
  const std::lock_guard lock(mutex_);
  plan_ = plan;
  commands_.clear();
}

void TpmProxy::setLatency(Latency latency) {
  const std::lock_guard lock(mutex_);
  latency_ = latency;
}

std::vector<std::uint32_t> TpmProxy::commands() const {
  const std::lock_guard lock(mutex_);
  return commands_;
}

bool TpmProxy::readable(int fd) const {
  pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                   {.fd = stop_[0], .events = POLLIN, .revents = 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return fds[1].revents == 0;
}

void TpmProxy::waitForClose(int client) const {
  std::uint8_t byte;
  while (readable(client) && ::read(client, &byte, 1) > 0) {
  }
}

bool TpmProxy::deviceClosed() const {
  pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN);
}

bool TpmProxy::commandWaiting() const {
  bool flushed = false;
  for (;;) {
    pollfd fds[2] = {{.fd = listener_, .events = POLLIN, .revents = 0},
                     {.fd = stop_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return false;
    if (fds[0].revents & POLLIN) return true;
    if (!(fds[0].revents & POLLHUP)) continue;
    // No client has the device open: a response that its client left
    // unread goes, once. It waits on the device's side, where only a
    // flush of that side's input reaches it (the master's TCOFLUSH does
    // not).
    if (!flushed) {
      const int side = ::open(devicePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (side >= 0) {
        ::tcflush(side, TCIFLUSH);
        ::close(side);
      }
      flushed = true;
    }
    // poll cannot wait for an open: the next look is a millisecond later,
    // or at once when the proxy stops.
    if (::poll(&fds[1], 1, 1) > 0) return false;
  }
}

void TpmProxy::serve() {
  if (front_ == Front::device) {
    while (commandWaiting()) handle(listener_);
    return;
  }
  while (readable(listener_)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void TpmProxy::handle(int client) {
  // One command a connection, as the clients here send them; the connection
  // closes after the response, so a response that claims more bytes than
  // it has ends at once.
  if (front_ == Front::socket && !readable(client)) return;
  const std::vector<std::uint8_t> command = readMessage(client);
  if (command.empty()) return;
  const auto arrived = std::chrono::steady_clock::now();
  const std::uint32_t code = bigEndian32(command.data() + 6);
  TpmFaultPlan plan;
  Latency latency = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (commands_.size() == plan_.index ||
        (plan_.fault == TpmFault::busy && commands_.size() > plan_.index &&
         commands_.size() < plan_.index + plan_.times))
      plan = plan_;
    commands_.push_back(code);
    latency = latency_;
  }
  switch (plan.fault) {
    case TpmFault::dropBeforeForwarding:
      return;
    case TpmFault::silent:
      if (front_ == Front::socket) waitForClose(client);
      return;
    case TpmFault::busy: {
      // A response of a header alone: no sessions, its size, the code.
      const std::uint8_t busy[kHeader] = {0x80,
                                          0x01,
                                          0,
                                          0,
                                          0,
                                          kHeader,
                                          static_cast<std::uint8_t>(plan.code >> 24),
                                          static_cast<std::uint8_t>(plan.code >> 16),
                                          static_cast<std::uint8_t>(plan.code >> 8),
                                          static_cast<std::uint8_t>(plan.code)};
      writeAll(client, busy, sizeof busy);
      return;
    }
    default:
      break;
  }
  std::vector<std::uint8_t> response = forward(tpmPath_, command);
  if (response.empty() || plan.fault == TpmFault::dropAfterForwarding) return;
  if (latency && response.size() >= kHeader)
    std::this_thread::sleep_until(arrived + latency(code, bigEndian32(response.data() + 6)));
  switch (plan.fault) {
    case TpmFault::truncate:
    case TpmFault::halfThenSilent:
      response.resize(response.size() / 2);
      break;
    case TpmFault::flipHeader:
      response[plan.offset % kHeader] ^= 0x01;
      break;
    case TpmFault::flipBody:
      if (response.size() > kHeader)
        response[kHeader + plan.offset % (response.size() - kHeader)] ^= 0x01;
      break;
    case TpmFault::delay:
      std::this_thread::sleep_for(plan.delay);
      break;
    default:
      break;
  }
  if (front_ == Front::device && deviceClosed()) return;  // its client has given up
  if (writeAll(client, response.data(), response.size()) &&
      plan.fault == TpmFault::halfThenSilent && front_ == Front::socket)
    waitForClose(client);
}

}  // namespace ostrel::harness
