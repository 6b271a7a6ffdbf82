#include "tpm_key_store.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>

#include "p256.h"
#include "tpm_connection.h"
#include "tpm_key_file.h"
#include "tpm_templates.h"

namespace ostrel {
namespace {

constexpr TPM2_HANDLE kOwnerParent = TPM2_RH_OWNER;  // 0x40000001
constexpr const char* kLoadableKeyOid = "2.23.133.10.1.3";
constexpr auto kBusyPatience = std::chrono::seconds(5);

struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

Bytes publicPoint(const TPMT_PUBLIC& area) {
  const auto& point = area.unique.ecc;
  return x963Point({point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
}

// TPM2B_PUBLIC and TPM2B_PRIVATE with their size prefixes, as the key file
// holds them.
template <class T>
Bytes marshal(const T& value, TSS2_RC (*fn)(const T*, uint8_t*, size_t, size_t*)) {
  Bytes out(sizeof(T) + 2);
  size_t offset = 0;
  checkTpm(fn(&value, out.data(), out.size(), &offset), "marshal");
  out.resize(offset);
  return out;
}

template <class T>
T unmarshal(const ASN1_OCTET_STRING* in, TSS2_RC (*fn)(const uint8_t*, size_t, size_t*, T*)) {
  T value{};
  size_t offset = 0;
  const auto size = static_cast<size_t>(ASN1_STRING_length(in));
  if (fn(ASN1_STRING_get0_data(in), size, &offset, &value) != TSS2_RC_SUCCESS || offset != size)
    throw KeyStoreError("malformed key file");
  return value;
}

struct KeyFileFree {
  void operator()(TPM_KEY_FILE* f) const { TPM_KEY_FILE_free(f); }
};
using KeyFile = std::unique_ptr<TPM_KEY_FILE, KeyFileFree>;

Bytes writeKeyFile(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv) {
  KeyFile file(TPM_KEY_FILE_new());
  if (!file) throw KeyStoreError("out of memory");
  const Bytes pubBytes = marshal(pub, Tss2_MU_TPM2B_PUBLIC_Marshal);
  const Bytes privBytes = marshal(priv, Tss2_MU_TPM2B_PRIVATE_Marshal);
  ASN1_OBJECT_free(file->type);
  file->type = OBJ_txt2obj(kLoadableKeyOid, 1);
  file->emptyAuth = 0xff;
  if (!file->type || !ASN1_INTEGER_set_uint64(file->parent, kOwnerParent) ||
      !ASN1_OCTET_STRING_set(file->pubkey, pubBytes.data(), static_cast<int>(pubBytes.size())) ||
      !ASN1_OCTET_STRING_set(file->privkey, privBytes.data(), static_cast<int>(privBytes.size())))
    throw KeyStoreError("out of memory");
  return toDer(i2d_TPM_KEY_FILE, file.get());
}

struct KeyParts {
  TPM2B_PUBLIC pub;
  TPM2B_PRIVATE priv;
};

// The parts of a key file for a P-256 signing key under the owner parent with
// empty authorisation; anything else is refused.
KeyParts readKeyFile(std::span<const std::uint8_t> data) {
  const unsigned char* p = data.data();
  KeyFile file(d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(data.size())));
  if (!file || p != data.data() + data.size()) throw KeyStoreError("not a key file");
  char oid[32];
  std::uint64_t parent = 0;
  if (OBJ_obj2txt(oid, sizeof oid, file->type, 1) <= 0 || std::strcmp(oid, kLoadableKeyOid) != 0 ||
      file->emptyAuth <= 0 || !ASN1_INTEGER_get_uint64(&parent, file->parent) ||
      parent != kOwnerParent)
    throw KeyStoreError("not a loadable key with empty authorisation under the owner parent");

  KeyParts parts{unmarshal(file->pubkey, Tss2_MU_TPM2B_PUBLIC_Unmarshal),
                 unmarshal(file->privkey, Tss2_MU_TPM2B_PRIVATE_Unmarshal)};
  const TPMT_PUBLIC& area = parts.pub.publicArea;
  if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      !(area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT) ||
      (area.objectAttributes & TPMA_OBJECT_RESTRICTED))
    throw KeyStoreError("not a P-256 signing key");
  return parts;
}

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

  Bytes dataRepresentation() const override { return writeKeyFile(parts_.pub, parts_.priv); }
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
