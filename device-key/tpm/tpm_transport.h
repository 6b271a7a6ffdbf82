// The bytes between the TSS and the TPM: a TCTI of our own for the kernel's
// TPM device and for a software TPM's socket, with a deadline on every
// command.
//
// Written here rather than taken from tpm2-tss because the TSS's own TCTIs
// wait for a response without end: the one-call ESAPI functions that the key
// store uses always receive with an infinite timeout (Esys_SetTimeout
// reaches only the asynchronous ones), and the swtpm TCTI blocks whatever
// timeout it is given. A TPM that takes a command and never answers, or
// answers half a response and stops, would hang the helper.
#pragma once

#include <tss2/tss2_tcti.h>
#include <tss2/tss2_tpm2_types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace ostrel {

// How long the TPM may take over one command whose code is `code`: from the
// start of sending it to the last byte of its response.
std::chrono::milliseconds responseLimit(TPM2_CC code);

class TpmTransport {
 public:
  // `tcti` names the TPM: "device:PATH" (the kernel's character device,
  // /dev/tpmrm0 with its resource manager) or "swtpm:path=PATH" (a software
  // TPM's UNIX socket) or "swtpm:host=ADDRESS,port=PORT" (its TCP socket;
  // numeric addresses only, nothing is looked up). A device is opened here;
  // a socket is connected anew for each command, as swtpm expects, so that
  // clients take turns. Throws KeyStoreError for any other name.
  explicit TpmTransport(const std::string& tcti);
  ~TpmTransport();
  TpmTransport(const TpmTransport&) = delete;
  TpmTransport& operator=(const TpmTransport&) = delete;

  // The TCTI for the TSS; valid while this lives.
  TSS2_TCTI_CONTEXT* tcti();

  // Whether the TPM was never reached: the device cannot be opened (it is
  // not there, or this user may not open it), or, for a socket, nothing that
  // this user may reach listens there. Set by the first command that fails
  // to reach it; false once one has.
  bool unreachable() const { return unreachable_; }

  // Whether a command went unanswered within its limit.
  bool timedOut() const { return timedOut_; }

 private:
  struct Context;
  static TpmTransport& of(TSS2_TCTI_CONTEXT* context);
  static TSS2_RC transmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command);
  static TSS2_RC receive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response,
                         int32_t timeout);

  TSS2_RC send(const uint8_t* command, size_t size);
  TSS2_RC readResponse();
  int connectSocket();
  void closeConnection();
  void failed();

  enum class Kind { device, unixSocket, tcpSocket } kind_ = Kind::device;
  std::string address_;  // the device's or socket's path, or the IP address
  uint16_t port_ = 0;
  int fd_ = -1;
  bool reached_ = false;
  bool unreachable_ = false;
  bool timedOut_ = false;  // a command went unanswered: the TPM is taken as gone
  bool responseReady_ = false;
  std::chrono::steady_clock::time_point deadline_;
  uint8_t response_[TPM2_MAX_COMMAND_SIZE] = {};
  size_t responseSize_ = 0;
  std::unique_ptr<Context> context_;
};

}  // namespace ostrel
