#include "device-key/modules/tpm/tpm_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/io.h"

namespace ostrel {
using Outcome = TpmWire::Outcome;

namespace {

// What a wait for `fd` came to, as the wire tells it.
std::optional<Outcome> waitFor(int fd, short events, Clock::time_point deadline) {
  switch (awaitReady(fd, events, deadline)) {
    case Readiness::ready:
      return std::nullopt;  // ready, or an error that the next call reports
    case Readiness::deadline:
      return Outcome::deadline;
    case Readiness::failed:
      break;
  }
  return Outcome::failed;
}

}  // namespace

Outcome DeviceWire::send(const std::uint8_t* command, std::size_t size, Clock::time_point) {
  // The kernel takes a command in one write, whole, and queues it; it
  // refuses one (EBUSY) while the response to the last is unread. Either the
  // whole command went or the command failed.
  for (;;) {
    const ssize_t n = ::write(device_.get(), command, size);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size) ? Outcome::done : Outcome::failed;
  }
}

TpmWire::Received DeviceWire::read(std::uint8_t* buffer, std::size_t size,
                                   Clock::time_point deadline) {
  // The device has the response only once it says so (POLLIN): until then a
  // read finds nothing and returns 0, which is no end of anything. After
  // that a read of 0 or a failed one (ETIME: the kernel's own limit passed)
  // is a failed command, never an answer.
  for (;;) {
    if (const auto waited = waitFor(device_.get(), POLLIN, deadline)) return {*waited};
    const ssize_t n = ::read(device_.get(), buffer, size);
    if (n > 0) return {Outcome::done, static_cast<std::size_t>(n)};
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return {Outcome::failed};
  }
}

SocketWire::SocketWire(TpmAddress address, Clock::time_point deadline)
    : address_(std::move(address)),
      first_(connect(deadline)),
      opening_(first_ ? TpmOpening::reached : openingOf(errno)) {}

Descriptor SocketWire::connect(Clock::time_point deadline, bool* timedOut) {
  if (timedOut) *timedOut = false;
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
    return Descriptor();
  }
  Descriptor fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    if (errno == EINTR) continue;
    // A UNIX socket whose queue of connections is full: try again shortly.
    if (errno == EAGAIN && millisecondsLeft(deadline) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    break;
  }
  if (errno == EINPROGRESS) {
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    const auto waited = waitFor(fd.get(), POLLOUT, deadline);
    if (!waited && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
      return fd;
    if (timedOut) *timedOut = waited == Outcome::deadline;
    errno = error;
  } else if (errno == EAGAIN && timedOut) {
    *timedOut = true;  // the queue stayed full up to the deadline
  }
  const int error = errno;
  fd.reset();
  errno = error;
  return fd;
}

Outcome SocketWire::send(const std::uint8_t* command, std::size_t size,
                         Clock::time_point deadline) {
  // Each command has a connection of its own; the first one, the connection
  // that was made to see whether the TPM is there.
  bool timedOut = false;
  connection_ = first_ ? std::move(first_) : connect(deadline, &timedOut);
  if (!connection_) return timedOut ? Outcome::deadline : Outcome::failed;
  // A socket may take it in parts.
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(connection_.get(), command + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (const auto waited = waitFor(connection_.get(), POLLOUT, deadline)) return *waited;
      continue;
    }
    return Outcome::failed;
  }
  return Outcome::done;
}

TpmWire::Received SocketWire::read(std::uint8_t* buffer, std::size_t size,
                                   Clock::time_point deadline) {
  if (!connection_) return {Outcome::failed};
  for (;;) {
    const ssize_t n = ::read(connection_.get(), buffer, size);
    if (n > 0) return {Outcome::done, static_cast<std::size_t>(n)};
    // The end before the whole response (the TPM went away), an error, or
    // the deadline while waiting for more.
    if (n == 0) return {Outcome::ended};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {Outcome::failed};
    if (const auto waited = waitFor(connection_.get(), POLLIN, deadline)) return {*waited};
  }
}

}  // namespace ostrel
