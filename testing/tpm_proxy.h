// A proxy for tests between a TPM client and a software TPM's UNIX socket,
// which forwards every command and can do one fault to the n-th command
// after it is armed: what a faulty TPM, bus or driver might do.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::harness {

enum class TpmFault {
  none,
  dropBeforeForwarding,  // close the client's connection; the TPM never sees the command
  dropAfterForwarding,   // the TPM runs the command; the client gets nothing
  truncate,              // half the response, then the connection closes
  flipHeader,            // one byte of the response header changed (at `offset`)
  flipBody,              // one byte of the response body changed (at `offset` into it)
  delay,                 // the response, late by `delay`
  silent,                // the command is taken and never answered
  halfThenSilent,        // half the response, and then nothing more
  busy,                  // the TPM's answer `code` (RETRY, say) to `times` commands, unforwarded
};

const char* name(TpmFault fault);

struct TpmFaultPlan {
  TpmFault fault = TpmFault::none;
  std::size_t index = 0;  // of the command, counted from 0 when armed
  std::size_t offset = 0;
  std::chrono::milliseconds delay{0};
  std::uint32_t code = 0;  // for busy
  std::size_t times = 1;   // for busy: commands from `index` on that get it
};

class TpmProxy {
 public:
  // How clients reach the proxy: a UNIX socket, which they connect to for
  // each command; or a character device, as the kernel's TPM device, which
  // they open once and write commands to and read responses from. The
  // device is a pseudo-terminal in raw mode; a connection cannot be dropped
  // there, so a fault that drops one leaves the client without an answer.
  // Its clients take turns on it, one open at a time, as on the kernel's
  // device: a response whose client has closed the device (it gave up: the
  // TPM was stopped, or the response delayed) is dropped, whether it comes
  // before the close or after (then once the proxy has woken to the close:
  // a client that opens the device in that moment could still read it).
  enum class Front { socket, device };

  // Listens at `listenPath` (for a device, a symbolic link to it) and
  // forwards to the swtpm socket `tpmPath`.
  TpmProxy(std::string tpmPath, std::string listenPath, Front front = Front::socket);
  ~TpmProxy();
  TpmProxy(const TpmProxy&) = delete;
  TpmProxy& operator=(const TpmProxy&) = delete;

  // Arms `plan` and forgets the commands seen so far.
  void arm(const TpmFaultPlan& plan);

  // Makes every response take `latency(command code, response code)`,
  // counted from the command's arrival, as a slower TPM would; nothing by
  // default.
  using Latency = std::chrono::microseconds (*)(std::uint32_t code, std::uint32_t response);
  void setLatency(Latency latency);

  // The codes of the commands that clients sent since arm(), in order.
  std::vector<std::uint32_t> commands() const;

 private:
  void serve();
  void handle(int client);
  // Waits until `fd` has something to read, or the proxy stops: false then.
  bool readable(int fd) const;
  // For the device: waits until a client has written to it, or the proxy
  // stops (false). While no client has the device open, what was written to
  // it and not read is dropped.
  bool commandWaiting() const;
  // For the device: whether no client has it open now.
  bool deviceClosed() const;
  // Holds `client`'s connection open, unanswered, until it gives up on it.
  void waitForClose(int client) const;

  std::string tpmPath_;
  std::string listenPath_;
  Front front_;
  int listener_ = -1;       // the listening socket, or the device's master side
  int deviceSide_ = -1;     // the device's own side, open only while it is set up
  std::string devicePath_;  // the device's side, for a flush of what is left on it
  int stop_[2] = {-1, -1};  // a pipe that wakes the thread to stop
  mutable std::mutex mutex_;
  TpmFaultPlan plan_;
  Latency latency_ = nullptr;
  std::vector<std::uint32_t> commands_;
  std::thread thread_;
};

// The name of a TPM 2.0 command code, for messages ("Create", "0x17b").
std::string commandName(std::uint32_t code);

}  // namespace ostrel::harness
