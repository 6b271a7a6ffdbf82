// The bytes between the TSS and the TPM: a TCTI of our own for the kernel's
// TPM device and for a software TPM's socket, with a deadline on every
// command, each of which it also reports on a watch (tpm_module.h) to a
// process that can keep it where the kernel does not return.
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
#include <optional>
#include <string>

#include "device-key/contract/tpm_address.h"
#include "device-key/contract/tpm_opening.h"
#include "device-key/modules/tpm/tpm_wire.h"

namespace ostrel {

// How long the TPM may take over one command whose code is `code`: from the
// start of sending it to the last byte of its response.
std::chrono::milliseconds responseLimit(TPM2_CC code);

// How long the transport's user may take between a response and its next
// command (or its end), as it reports on the watch: parsing, checking a
// signature, a pause before a busy TPM is asked again. That work never
// waits for the TPM, so this bounds only a fault of the helper's own, and
// leaves a machine that is merely busy (or emulated) the time it needs.
inline constexpr std::chrono::milliseconds kWorkLimit{30000};

// The TPM that a module is handed: one named by its TCTI name
// (tpm_address.h), which TpmTcti opens itself, or the kernel's device,
// opened already by whoever may; and the watch on which TpmTcti reports its
// deadlines, or -1.
struct TpmTarget {
  std::string tcti;
  int device = -1;  // borrowed: each TpmTcti uses a duplicate of it
  int watch = -1;   // borrowed
};

class TpmTcti {
 public:
  // Opens the TPM that `tcti` names (tpm_address.h), and tells in opening()
  // whether that worked. A device stays open; a socket is connected anew
  // for each later command, as swtpm expects, so that clients take turns
  // (the first command uses the connection made here). Throws KeyStoreError
  // when `tcti` is not a TPM's name.
  explicit TpmTcti(const std::string& tcti) : TpmTcti(TpmTarget{.tcti = tcti}) {}
  // The same on `target`: its device when it has one (reached at once, or
  // failed when it cannot be duplicated), else the TPM its TCTI names.
  explicit TpmTcti(const TpmTarget& target);
  ~TpmTcti();
  TpmTcti(const TpmTcti&) = delete;
  TpmTcti& operator=(const TpmTcti&) = delete;

  // The TCTI for the TSS; valid while this lives.
  TSS2_TCTI_CONTEXT* tcti();

  // What opening the TPM told. Unless it is reached, every command fails.
  TpmOpening opening() const { return opening_; }

  // Whether there is a TPM for the work that may find none ("create",
  // "enroll"): true when it was reached; false when this user has none (no
  // device, no permission; for a simulator, nothing listening); and
  // KeyStoreError when there is one that cannot be opened.
  bool thereToUse() const;

  // Whether a command went unanswered within its limit.
  bool timedOut() const { return timedOut_; }

 private:
  struct Context;
  static TpmTcti& of(TSS2_TCTI_CONTEXT* context);
  static TSS2_RC transmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command);
  static TSS2_RC receive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response,
                         int32_t timeout);

  // Reads a whole response within the command's deadline; on any failure
  // the exchange has failed() as the wire told, and the code says whether
  // the response was not a TPM's.
  TSS2_RC readResponse();
  // The command's exchange ended without a response, as `outcome` tells:
  // a deadline that passed is a TPM that is gone for the rest of the run.
  void failed(TpmWire::Outcome outcome);
  void report(std::chrono::milliseconds limit) const;

  int watch_ = -1;
  std::unique_ptr<TpmWire> wire_;  // none unless the TPM is reached
  TpmOpening opening_ = TpmOpening::failed;
  bool timedOut_ = false;  // a command went unanswered: the TPM is taken as gone
  Clock::time_point deadline_;
  uint8_t response_[TPM2_MAX_COMMAND_SIZE] = {};
  std::optional<size_t> responseSize_;  // a response read whole and not yet handed over
  std::unique_ptr<Context> context_;
};

}  // namespace ostrel
