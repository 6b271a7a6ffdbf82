#include "device-key/frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "common/process_start.h"
#include "device-key/actions.h"
#include "device-key/errors.h"
#include "device-key/records.h"

namespace ostrel {

std::string respond(const Input& input, KeyStore& store) {
  if (input.size > kInputLimit) throw RequestRefused();
  const Request request = decodeRequest(input.kept);
  return encodeResult(run(request, store));
}

int serve(int in, int out, int err, KeyStore& store, GroupGivenUp /*groupGone*/,
          Clock::time_point inputDeadline) noexcept {
  try {
    // One more byte than the limit is enough to tell that it was passed.
    if (writeAll(out, respond(readToEnd(in, kInputLimit + 1, inputDeadline), store))) return 0;
  } catch (...) {
  }
  // Where this fails too there is nowhere left to report to; the status
  // says it.
  (void)writeAll(err, kErrorLine);
  return 1;
}

int serveProcess(const KeyStoreOpener& open) noexcept {
  const Clock::time_point inputDeadline = Clock::now() + kInputTime;
  // The answer and the error line go to the streams that the host gave,
  // kept apart first: where one was closed there is none to write to.
  const int out = keepApart(STDOUT_FILENO);
  const int err = keepApart(STDERR_FILENO);
  // A stream that is open and cannot be kept apart (no descriptor is left:
  // the host's RLIMIT_NOFILE) leaves none for the TPM either: the error
  // line goes to standard error as the host gave it, which it still is.
  const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) >= 0; };
  if ((out < 0 && isOpen(STDOUT_FILENO)) || (err < 0 && isOpen(STDERR_FILENO))) {
    (void)writeAll(err >= 0 ? err : STDERR_FILENO, kErrorLine);
    return 1;
  }
  // Then a closed standard stream is /dev/null, so that nothing opened later
  // (the TPM's device) takes its place, and what a library prints goes
  // nowhere.
  std::optional<OpenedKeyStore> opened;
  if (startProcess() && pointAtNull({STDOUT_FILENO, STDERR_FILENO})) {
    try {
      opened.emplace(open());
    } catch (...) {
    }
  }
  if (!opened || !opened->store) {
    (void)writeAll(err, kErrorLine);
    return 1;
  }
  return serve(STDIN_FILENO, out, err, *opened->store, opened->groupGone, inputDeadline);
}

}  // namespace ostrel
