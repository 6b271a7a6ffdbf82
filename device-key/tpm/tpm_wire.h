// The two ways that the transport (tpm_transport.h) reaches a TPM, each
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
#include "device-key/contract/tpm_reach.h"

namespace ostrel {

class TpmWire {
 public:
  virtual ~TpmWire() = default;

  // Sends the whole of `command`, a TPM command of `size` bytes; false when
  // it did not all go by `deadline`.
  virtual bool send(const std::uint8_t* command, std::size_t size, Clock::time_point deadline) = 0;

  // Reads what has come of the response to the command sent last, into
  // `buffer` of `size` bytes: the count, at least one; 0 when the response
  // has ended or failed, or `deadline` has passed.
  virtual std::size_t read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) = 0;

  // The command's exchange is over, answered or not.
  virtual void done() {}
};

// The kernel's TPM device (/dev/tpmrm0): a command goes in one write,
// whole, and the response is there once the device says so.
class DeviceWire final : public TpmWire {
 public:
  explicit DeviceWire(Descriptor device) : device_(std::move(device)) {}
  bool send(const std::uint8_t* command, std::size_t size, Clock::time_point deadline) override;
  std::size_t read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override;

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
  TpmReach reach() const { return reach_; }

  bool send(const std::uint8_t* command, std::size_t size, Clock::time_point deadline) override;
  std::size_t read(std::uint8_t* buffer, std::size_t size, Clock::time_point deadline) override;
  void done() override { connection_.reset(); }

 private:
  Descriptor connect(Clock::time_point deadline);

  TpmAddress address_;
  Descriptor first_;       // made to see whether the TPM is there, for the first command
  Descriptor connection_;  // the command's under way
  TpmReach reach_;
};

}  // namespace ostrel
