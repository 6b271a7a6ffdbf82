// A program that a test runs in the background (a compositor, an X
// server), its output in a log file, ended and waited for when the test is
// done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::harness {

class Service {
 public:
  // Starts `argv` (the program's path first) with the environment `env`,
  // both output streams to `log`, and waits until `ready` holds, for
  // `patience` at most: throws std::runtime_error if it does not, or if
  // the program ends first.
  Service(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& log, const std::function<bool()>& ready,
          std::chrono::milliseconds patience = std::chrono::seconds(20));
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

 private:
  // Ends the program: SIGTERM, then SIGKILL after two seconds.
  void stop() noexcept;

  pid_t pid_ = -1;
};

}  // namespace ostrel::harness
