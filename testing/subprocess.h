// Runs a program as a host application would: its standard streams on pipes,
// the exit status and every byte it wrote collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::harness {

enum class Stream { pipe, brokenPipe, closed };

struct ProcessOptions {
  std::vector<std::string> args = {};  // after the program's name
  // The whole environment; the test's own when absent.
  std::optional<std::vector<std::string>> env = std::nullopt;
  // Written to standard input `repeat` times, then standard input is closed.
  std::string input = {};
  std::uint64_t repeat = 1;
  // When not zero, the input goes in pieces of this size with `pause` between.
  std::size_t piece = 0;
  std::chrono::milliseconds pause{0};
  Stream in = Stream::pipe;
  Stream out = Stream::pipe;
  std::optional<std::string> workingDirectory = std::nullopt;
};

struct ProcessResult {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;   // the signal that ended it, if one did
  std::string out;
  std::string err;
  long maxRssKiB = 0;
  bool inputAccepted = true;  // false when the program closed its input early
};

ProcessResult runProcess(const std::string& path, const ProcessOptions& options = {});

// Runs the program once for each of `each`, all at once, as a host starting
// many helpers together; the results in the same order. Every one is started
// and served from the calling thread: a test that started them from threads
// of its own would fork a process with many threads, and under qemu-user
// such a child sometimes hangs before it execs, holding the other children's
// pipes open.
std::vector<ProcessResult> runProcesses(const std::string& path,
                                        const std::vector<ProcessOptions>& each);

// The environment of this process with `changes` ("NAME=value") applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

}  // namespace ostrel::harness
