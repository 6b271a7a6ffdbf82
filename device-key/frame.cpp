#include "device-key/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "device-key/actions.h"
#include "device-key/errors.h"
#include "device-key/records.h"

namespace ostrel {
namespace {

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Whether a read or write that failed is to be tried again: it was
// interrupted, or the descriptor is non-blocking and not ready yet, in which
// case this waits until it is.
bool retry(int fd, short events) {
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

Input readToEnd(int fd, std::size_t keep) {
  Input input;
  input.kept.reserve(keep);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (retry(fd, POLLIN)) continue;
      throwErrno("read");
    }
    if (n == 0) return input;
    const auto count = static_cast<std::size_t>(n);
    input.size += count;
    if (input.kept.size() < keep)
      input.kept.append(buffer, std::min(count, keep - input.kept.size()));
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (retry(fd, POLLOUT)) continue;
      throwErrno("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string respond(const Input& input, KeyStore& store) {
  if (input.size > kInputLimit) throw RequestRefused();
  const Request request = decodeRequest(input.kept);
  return encodeResult(run(request, store));
}

int serve(int in, int out, int err, KeyStore& store) noexcept {
  try {
    // One more byte than the limit is enough to tell that it was passed.
    writeAll(out, respond(readToEnd(in, kInputLimit + 1), store));
    return 0;
  } catch (...) {
    try {
      writeAll(err, kErrorLine);
    } catch (...) {
      // Nowhere left to report to; the status says it.
    }
    return 1;
  }
}

int serveProcess(KeyStore& store) noexcept {
  std::signal(SIGPIPE, SIG_IGN);
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // Read and write: where a standard stream was closed, /dev/null takes its
  // place, and a closed standard input reads as empty.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (null > STDERR_FILENO) ::close(null);
  }
  return serve(STDIN_FILENO, out, err, store);
}

}  // namespace ostrel
