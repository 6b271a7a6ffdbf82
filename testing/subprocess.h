// Runs a program as a host application would: its standard streams on pipes,
// the exit status and every byte it wrote collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::harness {

// How a standard stream of the program is given: a pipe; a pipe whose other
// end is closed before the program starts (output only); none at all; or,
// for standard input, a pipe that is written and then left open until the
// program ends, as a host that never closes it.
enum class Stream { pipe, brokenPipe, closed, heldOpen };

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

// Programs are started as a host that has ignored or blocked signals of its
// own would not start them: every signal at its default action and none
// blocked (a test process ignores SIGPIPE, and Node's libuv does too), and
// with the standard streams as their only descriptors.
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
