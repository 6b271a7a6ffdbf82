// Child processes of the shipped programs, each asked within a deadline:
// the display list's children, one for each display server; the check
// command's runs of the helper; and the helper's TPM child
// (device-key/watched_call.h), which the kernel may hold in a call that no
// signal cuts short. (The tests' runner, testing/subprocess.h, is apart: it
// carries what only tests need.)
//
// Fork safety: a forked child runs code that is sound after fork(2) only
// while the process that forked has one thread: malloc, OpenSSL, the TSS and
// the display servers' libraries take locks, and a lock that another thread
// held at the fork stays taken in the child for good. None of the programs
// starts a thread, and fork() refuses a process that has more than one.
#pragma once

#include <sys/types.h>

#include <chrono>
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
    bool ended = false;       // it came to its end of file
    bool overflowed = false;  // more came than kOutputLimit: the pipe was let go
  };

  // The most that is kept of one output. What a child says here is an
  // answer of some kilobytes at most (the largest, an enrollment with its
  // chain, some 12 KB); a child that says more is let go unread past this,
  // and has not ended its output, so that no child can make this process
  // grow without bound.
  static constexpr std::size_t kOutputLimit = 1 << 20;

  // How one read() of an output ended.
  enum class Read {
    data,      // something came, appended to the output's text
    end,       // the output came to its end of file
    failed,    // the pipe could not be read, or said more than kOutputLimit
    deadline,  // the deadline passed first
  };

  // How the child ended, as finish() found it.
  struct End {
    enum class How {
      exited,     // with `code` as its exit status
      signalled,  // ended by signal `code`
      late,       // not ended by the deadline: killed and abandoned
      unknown,    // ended, but its status could not be read (waitpid failed)
    } how = How::unknown;
    int code = 0;
    bool exitedWith(int status) const { return how == How::exited && code == status; }
  };

  // The body of a forked child: the write ends of its output pipes and the
  // descriptors it keeps, each at its number in the child; the child's
  // status.
  using Body = std::function<int(std::span<const int> ends, std::span<const int> kept)>;

  // Runs `body` in a forked child process, with the write ends of `outputs`
  // pipes (in their order), and ends that process with the status that
  // `body` returns (1 when it throws). Before `body` runs, the child holds
  // no descriptor but those ends and `keep`, with /dev/null as its standard
  // streams (a kept descriptor that was a standard stream is moved above
  // them first). The child never outlives this process. Empty when the
  // child cannot be made, and when this process has more than one thread.
  static std::optional<Child> fork(std::size_t outputs, std::span<const int> keep,
                                   const Body& body);

  // Starts the program at `path` with no arguments, nothing in its
  // environment and no descriptor of this process's but its three standard
  // streams, as a host starts it: `input` on its standard input, which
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
  // A child not finished yet is abandoned.
  ~Child();

  const Output& output(std::size_t i) const { return outputs_.at(i); }
  // What has come through output i so far, to change in place: a caller
  // that reads the output in records may erase those it has handled, and
  // read() appends what comes next.
  std::string& text(std::size_t i) { return outputs_.at(i).text; }
  // Whether every output came to its end.
  bool ended() const;
  // Whether all of spawn()'s input went in.
  bool inputWritten() const { return inputWritten_; }

  // Waits until something comes through output `i`, or its end, or
  // `deadline`, and appends what came to its text.
  Read read(std::size_t i, Clock::time_point deadline);

  // Ends the child: kills it unless every output has come to its end, and
  // waits for it until `deadline`, or kReapGrace from now where that is
  // later (a child whose outputs have just ended is ending; one killed goes
  // at once unless the kernel holds it). A child that has not ended by then
  // is killed and abandoned (How::late). The same End again on a second
  // call.
  End finish(Clock::time_point deadline);

  // Kills the child and lets it go without waiting for it: for a child
  // that the kernel may hold in a call that no signal cuts short (closing a
  // stalled TPM's device). It is reaped by whoever inherits it, at the
  // latest when this process ends.
  void abandon() noexcept;

  static constexpr std::chrono::milliseconds kReapGrace{100};

 private:
  Child() = default;

  pid_t pid_ = -1;
  std::vector<Descriptor> pipes_{};  // the read ends, each until its end
  std::vector<Output> outputs_{};
  bool inputWritten_ = true;
  std::optional<End> end_{};
};

}  // namespace ostrel
