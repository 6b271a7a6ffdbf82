// A child process of a shipped program, asked for its output within a
// deadline: the display list's server children and the check command's
// helper runs. (The tests' runner, testing/subprocess.h, is apart: it
// carries what only tests need.)
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/deadline.h"
#include "common/descriptor.h"

namespace ostrel {

class Child {
 public:
  // What has come through one of the child's pipes.
  struct Output {
    std::string text{};
    bool ended = false;  // it came to its end of file
  };

  // Runs `body` in a forked child process, with the write ends of `outputs`
  // pipes (in their order), and ends that process with the status that
  // `body` returns (1 when it throws). The child never outlives this
  // process. Empty when the child cannot be made.
  static std::optional<Child> fork(std::size_t outputs,
                                   const std::function<int(std::span<const int> ends)>& body);

  // Starts the program at `path` with no arguments and nothing in its
  // environment, as a host starts it: `input` on its standard input, which
  // then ends, and its standard output and standard error as the outputs 0
  // and 1. Empty when it cannot be started.
  static std::optional<Child> spawn(const std::string& path, std::string_view input,
                                    Clock::time_point deadline);

  // Reads the outputs of every child until each has come to its end or
  // `deadline` has passed.
  static void readUntil(std::span<Child> children, Clock::time_point deadline);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child not finished yet is finished.
  ~Child();

  const Output& output(std::size_t i) const { return outputs_.at(i); }
  // Whether every output came to its end.
  bool ended() const;
  // Whether all of spawn()'s input went in.
  bool inputWritten() const { return inputWritten_; }

  // Kills the process unless every output has come to its end, reaps it,
  // and answers its wait status; the status again on a second call.
  int finish();

 private:
  Child() = default;

  pid_t pid_ = -1;
  std::vector<Descriptor> pipes_{};  // the read ends, each until its end
  std::vector<Output> outputs_{};
  bool inputWritten_ = true;
  std::optional<int> status_{};
};

}  // namespace ostrel
