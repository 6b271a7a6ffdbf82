#include "tpm_key_store.h"

#include <openssl/crypto.h>
#include <tss2/tss2_esys.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include "p256.h"
#include "tpm_connection.h"
#include "tpm_key_data.h"
#include "tpm_templates.h"

namespace ostrel {
namespace {

constexpr auto kBusyPatience = std::chrono::seconds(5);

struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

// Whether `rc` is the TPM saying that it cannot take the command now but may
// a moment later: it is busy or testing itself, or it is out of room for
// objects or sessions. The last happens when clients share a TPM without a
// resource manager (a simulator), whose few object slots they then compete
// for; the kernel's resource manager (/dev/tpmrm0) never lets it happen.
bool isBusy(TSS2_RC rc) {
  switch (rc) {
    case TPM2_RC_RETRY:
    case TPM2_RC_YIELDED:
    case TPM2_RC_TESTING:
    case TPM2_RC_OBJECT_MEMORY:
    case TPM2_RC_OBJECT_HANDLES:
    case TPM2_RC_SESSION_MEMORY:
    case TPM2_RC_SESSION_HANDLES:
    case TPM2_RC_MEMORY:
      return true;
    default:
      return false;
  }
}

// Runs `attempt` again while it fails because the TPM is busy, for a few
// seconds at most. Each attempt releases what it loaded before the next one
// starts, and the pauses between attempts are random and grow (exponential
// backoff), so that clients competing for the TPM's object slots, each of
// which needs two at a time, spread out rather than keep one another out.
template <class Attempt>
auto whileBusy(Attempt attempt) {
  static std::minstd_rand random(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  for (unsigned tries = 0;; ++tries) {
    try {
      return attempt();
    } catch (const TpmError& e) {
      if (!isBusy(e.rc) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    const unsigned window = 1000u << std::min(tries, 7u);  // up to 128 ms
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % window));
  }
}

// Keeps the TSS and OpenSSL quiet and independent of the environment: the
// TSS logs to standard error and to TSS2_LOGFILE by default, and OpenSSL
// loads OPENSSL_CONF (which may load providers) on first use.
void silenceLibraries() {
  ::setenv("TSS2_LOG", "all+NONE", 1);
  ::unsetenv("TSS2_LOGFILE");
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// A transient object on the TPM, flushed when this goes.
class Transient {
 public:
  explicit Transient(ESYS_CONTEXT* esys) : esys_(esys) {}
  ~Transient() {
    if (handle_ != ESYS_TR_NONE) Esys_FlushContext(esys_, handle_);
  }
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  ESYS_TR handle() const { return handle_; }
  ESYS_TR* out() { return &handle_; }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_ = ESYS_TR_NONE;
};

void createParent(Transient& parent, ESYS_CONTEXT* esys) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC templ = parentTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  checkTpm(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &sensitive, &templ, &outsideInfo, &pcrs, parent.out(), nullptr, nullptr,
                           nullptr, nullptr),
        "CreatePrimary");
}

// A signing key given by its parts; loaded on the TPM, under a parent made
// for the purpose, when it first signs, and flushed with this object.
class TpmKey final : public SigningKey {
 public:
  TpmKey(ESYS_CONTEXT* esys, const KeyParts& parts) : esys_(esys), parts_(parts), object_(esys) {}

  void load() {
    whileBusy([&] {
      Transient parent(esys_);
      createParent(parent, esys_);
      checkTpm(Esys_Load(esys_, parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         &parts_.priv, &parts_.pub, object_.out()),
               "Load");
    });  // The parent is flushed as soon as the key is in.
  }

  Bytes dataRepresentation() const override { return writeKeyFile(parts_); }
  Bytes publicKey() const override { return publicPoint(parts_.pub.publicArea); }

  Bytes signature(std::span<const std::uint8_t> message) override {
    if (object_.handle() == ESYS_TR_NONE) load();
    const Bytes digestBytes = sha256(message);
    TPM2B_DIGEST digest{};
    digest.size = static_cast<UINT16>(digestBytes.size());
    std::memcpy(digest.buffer, digestBytes.data(), digestBytes.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw = nullptr;
    whileBusy([&] {
      checkTpm(Esys_Sign(esys_, object_.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         &digest, &scheme, &validation, &raw),
               "Sign");
    });
    const EsysPtr<TPMT_SIGNATURE> sig(raw);
    if (sig->sigAlg != TPM2_ALG_ECDSA) throw KeyStoreError("not an ECDSA signature");
    const auto& ecdsa = sig->signature.ecdsa;
    return derSignature({ecdsa.signatureR.buffer, ecdsa.signatureR.size},
                        {ecdsa.signatureS.buffer, ecdsa.signatureS.size});
  }

 private:
  ESYS_CONTEXT* esys_;
  KeyParts parts_;
  Transient object_;
};

}  // namespace

TpmKeyStore::TpmKeyStore(std::string tcti) : tcti_(std::move(tcti)) { silenceLibraries(); }
TpmKeyStore::~TpmKeyStore() = default;

TpmConnection& TpmKeyStore::connection() {
  if (!connection_) connection_ = std::make_unique<TpmConnection>(tcti_);
  return *connection_;
}

bool TpmKeyStore::isAvailable() {
  try {
    TPMS_CAPABILITY_DATA* raw = nullptr;
    const TSS2_RC rc = Esys_GetCapability(connection().esys(), ESYS_TR_NONE, ESYS_TR_NONE,
                                          ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                          TPM2_PT_MANUFACTURER, 1, nullptr, &raw);
    Esys_Free(raw);
    // Any answer of the TPM itself, an error code included, shows that it is
    // there; errors of the layers below (no device, no connection) do not.
    return rc == TSS2_RC_SUCCESS || (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER;
  } catch (const KeyStoreError&) {
    return false;
  }
}

std::unique_ptr<SigningKey> TpmKeyStore::createKey(bool compactRepresentable,
                                                   const AccessControl& access) {
  if (access.protection != Accessibility::afterFirstUnlockThisDeviceOnly || access.flags != 0)
    throw KeyStoreError("access control not supported by the TPM key template");
  ESYS_CONTEXT* esys = connection().esys();
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC templ = signingKeyTemplate();
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  return whileBusy([&]() -> std::unique_ptr<SigningKey> {
    Transient parent(esys);
    createParent(parent, esys);
    for (int attempt = 0; attempt < kCompactTries; ++attempt) {
      TPM2B_PRIVATE* rawPriv = nullptr;
      TPM2B_PUBLIC* rawPub = nullptr;
      checkTpm(Esys_Create(esys, parent.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                           &sensitive, &templ, &outsideInfo, &pcrs, &rawPriv, &rawPub, nullptr,
                           nullptr, nullptr),
               "Create");
      const EsysPtr<TPM2B_PRIVATE> priv(rawPriv);
      const EsysPtr<TPM2B_PUBLIC> pub(rawPub);
      if (!compactRepresentable || isCompactRepresentable(publicPoint(pub->publicArea)))
        return std::make_unique<TpmKey>(esys, KeyParts{*pub, *priv});
    }
    throw KeyStoreError("no compact-representable key");
  });
}

std::unique_ptr<SigningKey> TpmKeyStore::loadKey(std::span<const std::uint8_t> dataRepresentation) {
  auto key = std::make_unique<TpmKey>(connection().esys(), readKeyFile(dataRepresentation));
  key->load();
  return key;
}

}  // namespace ostrel
