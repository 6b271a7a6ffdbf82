// One connection to a TPM 2.0: our transport, an ESYS context over it, and
// the transient objects that live on the TPM while the connection lasts.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <string>
#include <utility>

#include "device-key/contract/key_store.h"
#include "device-key/tpm/tpm_error.h"
#include "device-key/tpm/tpm_sys.h"
#include "device-key/tpm/tpm_transport.h"

namespace ostrel {

struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

class TpmConnection;

// What GetCapability reports of `capability` from `first` on, `count` at
// most. Throws TpmError.
EsysPtr<TPMS_CAPABILITY_DATA> getCapability(TpmConnection& connection, TPM2_CAP capability,
                                            std::uint32_t first, std::uint32_t count);

class TpmConnection {
 public:
  // Opens the TPM that `tcti` names, or takes the one of `link` (see
  // TpmTransport); reach() tells whether that worked. Throws KeyStoreError
  // when the name is not one.
  explicit TpmConnection(const std::string& tcti) : TpmConnection(TpmLink{.tcti = tcti}) {}
  explicit TpmConnection(const TpmLink& link);
  ~TpmConnection();
  TpmConnection(const TpmConnection&) = delete;
  TpmConnection& operator=(const TpmConnection&) = delete;

  ESYS_CONTEXT* esys() const { return esys_; }

  // Whether there is a TPM for this user: see TpmTransport::reach and
  // TpmTransport::thereToUse.
  TpmReach reach() const { return transport_.reach(); }
  bool thereToUse() const { return transport_.thereToUse(); }

  // Whether a command went unanswered: see TpmTransport::timedOut.
  bool timedOut() const { return transport_.timedOut(); }

  // Flushes the transient object `object` from the TPM and forgets it. The
  // flush goes by the object's TPM handle on a context of its own, so that
  // it works after ESYS has given up on a failed command, and is sent a
  // second time when the first did not get through.
  void flush(ESYS_TR object) noexcept;

  // Single commands by SAPI on the same TPM, for what needs no ESYS object.
  SysCommands& sys() { return sys_; }

 private:
  TpmTransport transport_;
  ESYS_CONTEXT* esys_ = nullptr;
  SysCommands sys_;  // the flushes, by the objects' TPM handles, among others
};

// A transient object on the TPM, flushed when this goes.
class Transient {
 public:
  explicit Transient(TpmConnection& connection) : connection_(connection) {}
  ~Transient() {
    if (handle_ != ESYS_TR_NONE) connection_.flush(handle_);
  }
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  ESYS_TR handle() const { return handle_; }
  ESYS_TR* out() { return &handle_; }

 private:
  TpmConnection& connection_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// ESYS's object for something that stays on the TPM (a persistent object,
// an NV index): closed, never flushed, when this goes.
class EsysObject {
 public:
  explicit EsysObject(TpmConnection& connection) : connection_(connection) {}
  ~EsysObject() {
    if (handle_ != ESYS_TR_NONE) Esys_TR_Close(connection_.esys(), &handle_);
  }
  EsysObject(const EsysObject&) = delete;
  EsysObject& operator=(const EsysObject&) = delete;
  ESYS_TR handle() const { return handle_; }
  ESYS_TR* out() { return &handle_; }
  // Hands the object over to whoever closes it then.
  ESYS_TR release() { return std::exchange(handle_, ESYS_TR_NONE); }

 private:
  TpmConnection& connection_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

}  // namespace ostrel
