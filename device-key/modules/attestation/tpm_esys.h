// One connection to a TPM 2.0: our transport, an ESYS context over it, and
// the transient objects that live on the TPM while the connection lasts.
#pragma once

#include <tss2/tss2_esys.h>

#include <memory>
#include <string>
#include <utility>

#include "device-key/contract/key_store.h"
#include "device-key/modules/tpm/tpm_error.h"
#include "device-key/modules/tpm/tpm_sapi.h"
#include "device-key/modules/tpm/tpm_tcti.h"

namespace ostrel {

struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

class TpmEsys;

// What GetCapability reports of `capability` from `first` on, `count` at
// most. Throws TpmError.
EsysPtr<TPMS_CAPABILITY_DATA> getCapability(TpmEsys& connection, TPM2_CAP capability,
                                            std::uint32_t first, std::uint32_t count);

class TpmEsys {
 public:
  // Opens the TPM that `tcti` names, or takes the one of `target` (see
  // TpmTcti); opening() tells whether that worked. Throws KeyStoreError
  // when the name is not one.
  explicit TpmEsys(const std::string& tcti) : TpmEsys(TpmTarget{.tcti = tcti}) {}
  explicit TpmEsys(const TpmTarget& target);
  ~TpmEsys();
  TpmEsys(const TpmEsys&) = delete;
  TpmEsys& operator=(const TpmEsys&) = delete;

  ESYS_CONTEXT* esys() const { return esys_; }

  // Whether there is a TPM for this user: see TpmTcti::reach and
  // TpmTcti::thereToUse.
  TpmOpening opening() const { return transport_.opening(); }
  bool thereToUse() const { return transport_.thereToUse(); }

  // Whether a command went unanswered: see TpmTcti::timedOut.
  bool timedOut() const { return transport_.timedOut(); }

  // Flushes the transient object `object` from the TPM and forgets it. The
  // flush goes by the object's TPM handle on a context of its own, so that
  // it works after ESYS has given up on a failed command, and is sent a
  // second time when the first did not get through.
  void flush(ESYS_TR object) noexcept;

  // Single commands by SAPI on the same TPM, for what needs no ESYS object.
  TpmSapi& sys() { return sys_; }

 private:
  TpmTcti transport_;
  ESYS_CONTEXT* esys_ = nullptr;
  TpmSapi sys_;  // the flushes, by the objects' TPM handles, among others
};

// A transient object on the TPM, flushed when this goes.
class EsysTransient {
 public:
  explicit EsysTransient(TpmEsys& connection) : connection_(connection) {}
  ~EsysTransient() {
    if (handle_ != ESYS_TR_NONE) connection_.flush(handle_);
  }
  EsysTransient(const EsysTransient&) = delete;
  EsysTransient& operator=(const EsysTransient&) = delete;
  ESYS_TR handle() const { return handle_; }
  ESYS_TR* out() { return &handle_; }

 private:
  TpmEsys& connection_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

// ESYS's object for something that stays on the TPM (a persistent object,
// an NV index): closed, never flushed, when this goes.
class EsysObject {
 public:
  explicit EsysObject(TpmEsys& connection) : connection_(connection) {}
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
  TpmEsys& connection_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

}  // namespace ostrel
