#include "device-key/frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "device-key/actions.h"
#include "device-key/errors.h"
#include "device-key/records.h"

namespace ostrel {

std::string respond(const Input& input, KeyStore& store) {
  if (input.size > kInputLimit) throw RequestRefused();
  const Request request = decodeRequest(input.kept);
  return encodeResult(run(request, store));
}

int serve(int in, int out, int err, KeyStore& store) noexcept {
  try {
    // One more byte than the limit is enough to tell that it was passed.
    if (writeAll(out, respond(readToEnd(in, kInputLimit + 1), store))) return 0;
  } catch (...) {
  }
  // Where this fails too there is nowhere left to report to; the status
  // says it.
  (void)writeAll(err, kErrorLine);
  return 1;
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
