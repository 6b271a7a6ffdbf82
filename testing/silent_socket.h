// A UNIX socket that takes connections and never reads or answers: where a
// TPM, a compositor or an X server would be, one that has stopped answering.
#pragma once

#include <string>

namespace ostrel::harness {

class SilentSocket {
 public:
  // Listens at `path` (made anew) until this goes, then removes it. Throws
  // std::runtime_error when it cannot.
  explicit SilentSocket(std::string path);
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace ostrel::harness
