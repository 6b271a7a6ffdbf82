// The two ways that the transport (tpm_tcti.h) reaches a TPM, each
// carrying one command and then its response, before a deadline: the
// kernel's device, open already, and a software TPM's socket, connected
// anew for each command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/deadline.h"
#include "common/descriptor.h"
#include "device-key/contract/tpm_address.h"
#include "device-key/contract/tpm_opening.h"

namespace ostrel {

class TpmWire {
 public:
  // What a send() or a read() came to.
  enum class Outcome {
    done,      // the command went whole; some of the response came
    ended,     // the other side closed before the response was whole
    failed,    // the wire failed: a write or read refused, a connection not made
    deadline,  // the deadline passed first
  };
  struct Received {
    Outcome outcome;
    std::size_t count = 0;  // for done: the bytes read, at least one
  };

  virtual ~TpmWire() = default;

  // Sends the whole of `command`, a TPM command of `size` bytes, by
  // `deadline`.
  virtual Outcome send(const std::uint8_t* command, std::size_t size,
                       Clock::time_point deadline) = 0;

  // Reads what has come of the response to the command sent last, into
  // `buffer` of `size` bytes, waiting for it until `deadline`.
  virtual Received read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) = 0;

  // The command's exchange is over, answered or not.
  virtual void done() {}
};

// The kernel's TPM device (/dev/tpmrm0): a command goes in one write,
// whole, and the response is there once the device says so.
class DeviceWire final : public TpmWire {
 public:
  explicit DeviceWire(Descriptor device) : device_(std::move(device)) {}
  Outcome send(const std::uint8_t* command, std::size_t size, Clock::time_point deadline) override;
  Received read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override;

 private:
  Descriptor device_;
};

// A software TPM's command socket (swtpm), on a connection of its own for
// each command, as swtpm expects, so that clients take turns.
class SocketWire final : public TpmWire {
 public:
  // Connects to `address` (a UNIX or TCP socket) within `deadline`, which
  // tells whether the TPM is there; the first command uses that connection.
  SocketWire(TpmAddress address, Clock::time_point deadline);
  TpmOpening opening() const { return opening_; }

  Outcome send(const std::uint8_t* command, std::size_t size, Clock::time_point deadline) override;
  Received read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override;
  void done() override { connection_.reset(); }

 private:
  // A connection to the TPM, or none with why: errno is the cause, and
  // `timedOut` tells a deadline that passed.
  Descriptor connect(Clock::time_point deadline, bool* timedOut = nullptr);

  TpmAddress address_;
  Descriptor first_;       // made to see whether the TPM is there, for the first command
  Descriptor connection_;  // the command's under way
  TpmOpening opening_;
};

}  // namespace ostrel
