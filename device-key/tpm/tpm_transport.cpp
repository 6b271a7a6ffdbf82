#include "device-key/tpm/tpm_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>


namespace ostrel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds responseLimit(TPM2_CC code) {
  switch (code) {
    // ECC P-256 key generation, the slowest command that the key store
    // sends: discrete TPMs take from about 50 to 400 ms, firmware TPMs less;
    // the rest of the limit leaves room for the commands of other clients
    // that the kernel's resource manager runs first.
    case TPM2_CC_CreatePrimary:
    case TPM2_CC_Create:
      return std::chrono::seconds(10);
    // GetCapability, ReadPublic, Load, Sign and FlushContext, each a few to
    // a few hundred milliseconds on real TPMs.
    default:
      return std::chrono::seconds(5);
  }
}

namespace {

constexpr size_t kHeaderSize = 10;  // tag, size, code

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int remaining(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or `deadline` passes; false then.
bool await(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int left = remaining(deadline);
    if (left == 0) return false;
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;  // ready, or an error that the next call reports
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

struct TpmTransport::Context {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;  // first, as the TSS reads it
  TpmTransport* owner;
};

TpmTransport::TpmTransport(const TpmLink& link)
    : address_(link.device >= 0 ? TpmAddress{.kind = TpmAddress::Kind::device} : parseTcti(link.tcti)),
      watch_(link.watch),
      deadline_(Clock::now() + responseLimit(TPM2_CC_Startup)),
      context_(std::make_unique<Context>()) {
  TSS2_TCTI_CONTEXT_COMMON_V2& c = context_->common;
  c.v1.magic = 0x6f7374726c746370;  // "ostrltcp"
  c.v1.version = 2;
  c.v1.transmit = &TpmTransport::transmit;
  c.v1.receive = &TpmTransport::receive;
  c.v1.finalize = [](TSS2_TCTI_CONTEXT*) {};
  c.v1.cancel = [](TSS2_TCTI_CONTEXT*) -> TSS2_RC { return TSS2_TCTI_RC_NOT_IMPLEMENTED; };
  c.v1.getPollHandles = [](TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, size_t*) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  c.v1.setLocality = [](TSS2_TCTI_CONTEXT*, uint8_t) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  c.makeSticky = [](TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, uint8_t) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  context_->owner = this;
  // Opening it now tells whether it is there; connecting waits at most the
  // limit of a command. A device opened already is there.
  if (link.device >= 0) {
    fd_ = ::fcntl(link.device, F_DUPFD_CLOEXEC, 0);
    reach_ = fd_ >= 0 ? TpmReach::reached : TpmReach::failed;
    return;
  }
  fd_ = open();
  reach_ = fd_ >= 0 ? TpmReach::reached : reachOf(errno);
}

int TpmTransport::open() {
  if (address_.kind == TpmAddress::Kind::device)
    return ::open(address_.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  return connectSocket();
}

TpmTransport::~TpmTransport() { closeConnection(); }

TSS2_TCTI_CONTEXT* TpmTransport::tcti() {
  return reinterpret_cast<TSS2_TCTI_CONTEXT*>(context_.get());
}

TpmTransport& TpmTransport::of(TSS2_TCTI_CONTEXT* context) {
  return *reinterpret_cast<Context*>(context)->owner;
}

void TpmTransport::closeConnection() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TpmTransport::report(milliseconds limit) const {
  if (watch_ < 0) return;
  const auto value = static_cast<std::uint32_t>(limit.count());
  // One write of four bytes, which a pipe takes whole; a watcher that has
  // gone changes nothing here (SIGPIPE is ignored where there is one).
  while (::write(watch_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void TpmTransport::failed() {
  if (address_.kind != TpmAddress::Kind::device) closeConnection();
  if (remaining(deadline_) == 0) timedOut_ = true;
}

int TpmTransport::connectSocket() {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = AF_UNIX;
  const std::string& path = address_.path;
  if (address_.kind == TpmAddress::Kind::unixSocket) {
    auto& un = reinterpret_cast<sockaddr_un&>(address);
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);  // the parser bounds it
    length = sizeof un;
  } else if (auto& in4 = reinterpret_cast<sockaddr_in&>(address);
             ::inet_pton(AF_INET, path.c_str(), &in4.sin_addr) == 1) {
    family = in4.sin_family = AF_INET;
    in4.sin_port = htons(address_.port);
    length = sizeof in4;
  } else if (auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
             ::inet_pton(AF_INET6, path.c_str(), &in6.sin6_addr) == 1) {
    family = in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address_.port);
    length = sizeof in6;
  } else {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    if (errno == EINTR) continue;
    // A UNIX socket whose queue of connections is full: try again shortly.
    if (errno == EAGAIN && remaining(deadline_) > 0) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    break;
  }
  if (errno == EINPROGRESS) {
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    if (await(fd, POLLOUT, deadline_) &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
      return fd;
    errno = error;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return -1;
}

TSS2_RC TpmTransport::send(const uint8_t* command, size_t size) {
  const bool device = address_.kind == TpmAddress::Kind::device;
  if (reach_ != TpmReach::reached) return TSS2_TCTI_RC_IO_ERROR;
  // Each command on a socket has a connection of its own; the first one,
  // the connection that was made to see whether the TPM is there.
  if (!device && !opened_) {
    closeConnection();
    fd_ = connectSocket();
  }
  opened_ = false;
  if (fd_ < 0) return TSS2_TCTI_RC_IO_ERROR;
  if (device) {
    // The kernel takes a command in one write, whole, and queues it; it
    // refuses one (EBUSY) while the response to the last is unread. Either
    // the whole command went or the command failed.
    for (;;) {
      const ssize_t n = ::write(fd_, command, size);
      if (n < 0 && errno == EINTR) continue;
      return n == static_cast<ssize_t>(size) ? TSS2_RC_SUCCESS : TSS2_TCTI_RC_IO_ERROR;
    }
  }
  // A socket may take it in parts.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd_, command + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const bool again = n < 0 && (errno == EINTR || (errno == EAGAIN && await(fd_, POLLOUT, deadline_)));
    if (!again) return TSS2_TCTI_RC_IO_ERROR;
  }
  return TSS2_RC_SUCCESS;
}

TSS2_RC TpmTransport::readResponse() {
  const bool device = address_.kind == TpmAddress::Kind::device;
  size_t got = 0;
  for (;;) {
    if (got >= kHeaderSize) {
      const uint32_t size = bigEndian32(response_ + 2);
      if (size < kHeaderSize || size > sizeof response_ || got > size)
        return TSS2_TCTI_RC_MALFORMED_RESPONSE;
      if (got == size) {
        responseSize_ = size;
        return TSS2_RC_SUCCESS;
      }
    }
    // The kernel's device has the response only once it says so (POLLIN):
    // until then a read finds nothing and returns 0, which is no end of
    // anything. After that a read of 0 or a failed one (ETIME: the kernel's
    // own limit passed) is a failed command, never an answer.
    if (device && !await(fd_, POLLIN, deadline_)) return TSS2_TCTI_RC_IO_ERROR;
    const ssize_t n = ::read(fd_, response_ + got, sizeof response_ - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // The end before the whole response (the TPM went away), an error, or
    // the deadline while waiting for more.
    const bool again =
        n < 0 && (errno == EINTR || (errno == EAGAIN && (device || await(fd_, POLLIN, deadline_))));
    if (!again) return TSS2_TCTI_RC_IO_ERROR;
  }
}

TSS2_RC TpmTransport::transmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command) {
  TpmTransport& self = of(context);
  if (!command || size < kHeaderSize || size > TPM2_MAX_COMMAND_SIZE ||
      bigEndian32(command + 2) != size)
    return TSS2_TCTI_RC_BAD_VALUE;
  // Once a command has gone unanswered, the TPM is not asked again: every
  // later command, the flushes of objects included, fails at once, so that
  // the whole run stays within one limit of the hang.
  if (self.timedOut_) return TSS2_TCTI_RC_IO_ERROR;
  self.responseReady_ = false;
  const milliseconds limit = responseLimit(bigEndian32(command + 6));
  self.report(limit);
  self.deadline_ = Clock::now() + limit;
  const TSS2_RC rc = self.send(command, size);
  if (rc != TSS2_RC_SUCCESS) self.failed();
  return rc;
}

TSS2_RC TpmTransport::receive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response,
                              int32_t /*timeout: the command's own limit applies*/) {
  TpmTransport& self = of(context);
  if (!size) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (!self.responseReady_) {
    if (self.fd_ < 0) return TSS2_TCTI_RC_BAD_SEQUENCE;
    const TSS2_RC rc = self.readResponse();
    if (self.address_.kind != TpmAddress::Kind::device) self.closeConnection();
    if (rc != TSS2_RC_SUCCESS) {
      self.failed();
      return rc;
    }
    self.report(kWorkLimit);
    self.responseReady_ = true;
  }
  if (!response) {
    *size = self.responseSize_;
    return TSS2_RC_SUCCESS;
  }
  if (*size < self.responseSize_) {
    *size = self.responseSize_;
    return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
  }
  std::memcpy(response, self.response_, self.responseSize_);
  *size = self.responseSize_;
  self.responseReady_ = false;
  return TSS2_RC_SUCCESS;
}

}  // namespace ostrel
