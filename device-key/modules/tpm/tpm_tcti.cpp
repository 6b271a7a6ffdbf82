#include "device-key/modules/tpm/tpm_tcti.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/io.h"
#include "device-key/contract/key_store.h"

namespace ostrel {

using std::chrono::milliseconds;

milliseconds responseLimit(TPM2_CC code) {
  switch (code) {
    // ECC P-256 key generation, the slowest command that the key store
    // sends: discrete TPMs take from about 50 to 400 ms, firmware TPMs less;
    // the rest of the limit leaves room for the commands of other clients
    // that the kernel's resource manager runs first.
    case TPM2_CC_CreatePrimary:
    case TPM2_CC_Create:
      return std::chrono::seconds(10);
    // GetCapability, ReadPublic, Load, Sign and FlushContext, each a few to
    // a few hundred milliseconds on real TPMs.
    default:
      return std::chrono::seconds(5);
  }
}

namespace {

constexpr size_t kHeaderSize = 10;  // tag, size, code

uint32_t bigEndian32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

struct TpmTcti::Context {
  TSS2_TCTI_CONTEXT_COMMON_V2 common;  // first, as the TSS reads it
  TpmTcti* owner;
};

TpmTcti::TpmTcti(const TpmTarget& target)
    : watch_(target.watch),
      deadline_(Clock::now() + responseLimit(TPM2_CC_Startup)),
      context_(std::make_unique<Context>()) {
  TSS2_TCTI_CONTEXT_COMMON_V2& c = context_->common;
  c.v1.magic = 0x6f7374726c746370;  // "ostrltcp"
  c.v1.version = 2;
  c.v1.transmit = &TpmTcti::transmit;
  c.v1.receive = &TpmTcti::receive;
  c.v1.finalize = [](TSS2_TCTI_CONTEXT*) {};
  c.v1.cancel = [](TSS2_TCTI_CONTEXT*) -> TSS2_RC { return TSS2_TCTI_RC_NOT_IMPLEMENTED; };
  c.v1.getPollHandles = [](TSS2_TCTI_CONTEXT*, TSS2_TCTI_POLL_HANDLE*, size_t*) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  c.v1.setLocality = [](TSS2_TCTI_CONTEXT*, uint8_t) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  c.makeSticky = [](TSS2_TCTI_CONTEXT*, TPM2_HANDLE*, uint8_t) -> TSS2_RC {
    return TSS2_TCTI_RC_NOT_IMPLEMENTED;
  };
  context_->owner = this;
  // Opening it now tells whether it is there; connecting waits at most the
  // limit of a command. A device opened already is there.
  if (target.device >= 0) {
    Descriptor device(::fcntl(target.device, F_DUPFD_CLOEXEC, 0));
    opening_ = device ? TpmOpening::reached : TpmOpening::failed;
    if (device) wire_ = std::make_unique<DeviceWire>(std::move(device));
    return;
  }
  const TpmAddress address = parseTcti(target.tcti);
  if (address.kind == TpmAddress::Kind::device) {
    Descriptor device(::open(address.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    opening_ = device ? TpmOpening::reached : openingOf(errno);
    if (device) wire_ = std::make_unique<DeviceWire>(std::move(device));
    return;
  }
  auto socket = std::make_unique<SocketWire>(address, deadline_);
  opening_ = socket->opening();
  if (opening_ == TpmOpening::reached) wire_ = std::move(socket);
}

TpmTcti::~TpmTcti() = default;

TSS2_TCTI_CONTEXT* TpmTcti::tcti() { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(context_.get()); }

TpmTcti& TpmTcti::of(TSS2_TCTI_CONTEXT* context) {
  return *reinterpret_cast<Context*>(context)->owner;
}

void TpmTcti::report(milliseconds limit) const {
  if (watch_ < 0) return;
  const auto value = static_cast<std::uint32_t>(limit.count());
  // Four bytes, which a pipe takes whole, in one write; a watcher that has
  // gone changes nothing here.
  (void)writeAll(watch_, {reinterpret_cast<const char*>(&value), sizeof value});
}

void TpmTcti::failed(TpmWire::Outcome outcome) {
  if (wire_) wire_->done();
  if (outcome == TpmWire::Outcome::deadline) timedOut_ = true;
}

TSS2_RC TpmTcti::readResponse() {
  size_t got = 0;
  for (;;) {
    if (got >= kHeaderSize) {
      const uint32_t size = bigEndian32(response_ + 2);
      if (size < kHeaderSize || size > sizeof response_ || got > size) {
        failed(TpmWire::Outcome::failed);
        return TSS2_TCTI_RC_MALFORMED_RESPONSE;
      }
      if (got == size) {
        responseSize_ = size;
        return TSS2_RC_SUCCESS;
      }
    }
    const TpmWire::Received read = wire_->read(response_ + got, sizeof response_ - got, deadline_);
    if (read.outcome != TpmWire::Outcome::done) {
      failed(read.outcome);
      return TSS2_TCTI_RC_IO_ERROR;
    }
    got += read.count;
  }
}

TSS2_RC TpmTcti::transmit(TSS2_TCTI_CONTEXT* context, size_t size, const uint8_t* command) {
  TpmTcti& self = of(context);
  if (!command || size < kHeaderSize || size > TPM2_MAX_COMMAND_SIZE ||
      bigEndian32(command + 2) != size)
    return TSS2_TCTI_RC_BAD_VALUE;
  // Once a command has gone unanswered, the TPM is not asked again: every
  // later command, the flushes of objects included, fails at once, so that
  // the whole run stays within one limit of the hang.
  if (self.timedOut_ || !self.wire_) return TSS2_TCTI_RC_IO_ERROR;
  self.responseSize_.reset();
  const milliseconds limit = responseLimit(bigEndian32(command + 6));
  self.report(limit);
  self.deadline_ = Clock::now() + limit;
  const TpmWire::Outcome sent = self.wire_->send(command, size, self.deadline_);
  if (sent == TpmWire::Outcome::done) return TSS2_RC_SUCCESS;
  self.failed(sent);
  return TSS2_TCTI_RC_IO_ERROR;
}

TSS2_RC TpmTcti::receive(TSS2_TCTI_CONTEXT* context, size_t* size, uint8_t* response,
                         int32_t /*timeout: the command's own limit applies*/) {
  TpmTcti& self = of(context);
  if (!size) return TSS2_TCTI_RC_BAD_REFERENCE;
  if (!self.responseSize_) {
    if (!self.wire_) return TSS2_TCTI_RC_BAD_SEQUENCE;
    if (const TSS2_RC rc = self.readResponse(); rc != TSS2_RC_SUCCESS) return rc;
    self.wire_->done();
    self.report(kWorkLimit);
  }
  const size_t held = *self.responseSize_;
  if (!response) {
    *size = held;
    return TSS2_RC_SUCCESS;
  }
  if (*size < held) {
    *size = held;
    return TSS2_TCTI_RC_INSUFFICIENT_BUFFER;
  }
  std::memcpy(response, self.response_, held);
  *size = held;
  self.responseSize_.reset();
  return TSS2_RC_SUCCESS;
}

bool TpmTcti::thereToUse() const {
  switch (opening_) {
    case TpmOpening::reached:
      return true;
    case TpmOpening::absent:
    case TpmOpening::denied:
      return false;
    case TpmOpening::failed:
      break;
  }
  throw KeyStoreError("cannot open the TPM");
}

}  // namespace ostrel
