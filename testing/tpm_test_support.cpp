#include "testing/tpm_test_support.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "device-key/modules/attestation/tpm_esys.h"
#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/p256/p256.h"

namespace ostrel {
namespace {

TPM2B_AUTH authValue(const std::string& text) {
  TPM2B_AUTH value{};
  value.size = static_cast<UINT16>(text.size());
  std::memcpy(value.buffer, text.data(), text.size());
  return value;
}

// A key, with the authorisation value "pw", that dictionary-attack lockout
// protects; loaded under a fresh owner primary.
class LockoutProtectedKey {
 public:
  explicit LockoutProtectedKey(ESYS_CONTEXT* esys) : esys_(esys) {
    const TPM2B_PUBLIC primary = parentTemplate();
    const TPM2B_SENSITIVE_CREATE empty{};
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    checkTpm(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                ESYS_TR_NONE, &empty, &primary, &outside, &pcrs, &parent_, nullptr,
                                nullptr, nullptr, nullptr),
             "CreatePrimary");

    TPM2B_PUBLIC key{};
    key.publicArea.type = TPM2_ALG_KEYEDHASH;
    key.publicArea.nameAlg = TPM2_ALG_SHA256;
    key.publicArea.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                                      TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                      TPMA_OBJECT_USERWITHAUTH;
    key.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    key.publicArea.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.userAuth = authValue("pw");
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    checkTpm(Esys_Create(esys, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                         &key, &outside, &pcrs, &priv, &pub, nullptr, nullptr, nullptr),
             "Create");
    const TSS2_RC rc =
        Esys_Load(esys, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv, pub, &key_);
    Esys_Free(priv);
    Esys_Free(pub);
    checkTpm(rc, "Load");
  }
  ~LockoutProtectedKey() {
    Esys_FlushContext(esys_, key_);
    Esys_FlushContext(esys_, parent_);
  }

  // The response code of an HMAC with the key under authorisation `auth`.
  TSS2_RC use(const char* auth) {
    const TPM2B_AUTH value = authValue(auth);
    Esys_TR_SetAuth(esys_, key_, &value);
    TPM2B_MAX_BUFFER data{};
    data.size = 1;
    TPM2B_DIGEST* out = nullptr;
    const TSS2_RC rc = Esys_HMAC(esys_, key_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &data,
                                 TPM2_ALG_SHA256, &out);
    Esys_Free(out);
    return rc;
  }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR parent_ = ESYS_TR_NONE;
  ESYS_TR key_ = ESYS_TR_NONE;
};

void useOwnerAuth(ESYS_CONTEXT* esys, const std::string& auth) {
  const TPM2B_AUTH value = authValue(auth);
  checkTpm(Esys_TR_SetAuth(esys, ESYS_TR_RH_OWNER, &value), "TR_SetAuth");
}

std::vector<TPM2_HANDLE> handles(ESYS_CONTEXT* esys, TPM2_HANDLE first) {
  TPMS_CAPABILITY_DATA* data = nullptr;
  checkTpm(Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES,
                              first, TPM2_MAX_CAP_HANDLES, nullptr, &data),
           "GetCapability");
  const EsysPtr<TPMS_CAPABILITY_DATA> owner(data);
  const auto& list = data->data.handles;
  return {list.handle, list.handle + list.count};
}

void removePersistentKey(TpmEsys& tpm, const std::string& ownerAuth) {
  ESYS_TR object = ESYS_TR_NONE;
  if (Esys_TR_FromTPMPublic(tpm.esys(), kPersistentStorageKey, ESYS_TR_NONE, ESYS_TR_NONE,
                            ESYS_TR_NONE, &object) != TSS2_RC_SUCCESS)
    return;
  useOwnerAuth(tpm.esys(), ownerAuth);
  ESYS_TR gone = ESYS_TR_NONE;
  checkTpm(Esys_EvictControl(tpm.esys(), ESYS_TR_RH_OWNER, object, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, kPersistentStorageKey, &gone),
           "EvictControl");
}

}  // namespace

void flushTransientObjects(const std::string& tcti) {
  TpmEsys tpm(tcti);
  for (const TPM2_HANDLE handle : handles(tpm.esys(), TPM2_TRANSIENT_FIRST)) {
    ESYS_TR object = ESYS_TR_NONE;
    checkTpm(Esys_TR_FromTPMPublic(tpm.esys(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                   &object),
             "ReadPublic");
    tpm.flush(object);
  }
}

void makePersistentKey(const std::string& tcti, PersistentKey kind, const std::string& ownerAuth) {
  TpmEsys tpm(tcti);
  ESYS_CONTEXT* esys = tpm.esys();
  removePersistentKey(tpm, ownerAuth);
  TPM2B_PUBLIC templ = parentTemplate();
  if (kind == PersistentKey::otherUnique) {
    templ.publicArea.unique.ecc.x.size = 5;
    std::memcpy(templ.publicArea.unique.ecc.x.buffer, "other", 5);
  } else if (kind == PersistentKey::otherAttributes) {
    templ.publicArea.objectAttributes &= ~TPMA_OBJECT_NODA;
  } else if (kind == PersistentKey::rsa) {
    auto& area = templ.publicArea;
    area.type = TPM2_ALG_RSA;
    area.parameters.rsaDetail = {};
    area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_AES;
    area.parameters.rsaDetail.symmetric.keyBits.aes = 128;
    area.parameters.rsaDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_NULL;
    area.parameters.rsaDetail.keyBits = 2048;
    area.unique = {};
  }
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  useOwnerAuth(esys, ownerAuth);
  EsysTransient primary(tpm);
  checkTpm(Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                              &sensitive, &templ, &outside, &pcrs, primary.out(), nullptr, nullptr,
                              nullptr, nullptr),
           "CreatePrimary");
  EsysTransient child(tpm);
  ESYS_TR object = primary.handle();
  if (kind == PersistentKey::child) {
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    checkTpm(
        Esys_Create(esys, primary.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                    &sensitive, &templ, &outside, &pcrs, &priv, &pub, nullptr, nullptr, nullptr),
        "Create");
    const EsysPtr<TPM2B_PRIVATE> freePriv(priv);
    const EsysPtr<TPM2B_PUBLIC> freePub(pub);
    checkTpm(Esys_Load(esys, primary.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv,
                       pub, child.out()),
             "Load");
    object = child.handle();
  }
  ESYS_TR persistent = ESYS_TR_NONE;
  checkTpm(Esys_EvictControl(esys, ESYS_TR_RH_OWNER, object, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                             ESYS_TR_NONE, kPersistentStorageKey, &persistent),
           "EvictControl");
}

void removePersistentKey(const std::string& tcti, const std::string& ownerAuth) {
  TpmEsys tpm(tcti);
  removePersistentKey(tpm, ownerAuth);
}

void changeOwnerAuth(const std::string& tcti, const std::string& current, const std::string& next) {
  TpmEsys tpm(tcti);
  useOwnerAuth(tpm.esys(), current);
  const TPM2B_AUTH value = authValue(next);
  checkTpm(Esys_HierarchyChangeAuth(tpm.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &value),
           "HierarchyChangeAuth");
}

int loadedSessions(const std::string& tcti) {
  TpmEsys tpm(tcti);
  return static_cast<int>(handles(tpm.esys(), TPM2_LOADED_SESSION_FIRST).size() +
                          handles(tpm.esys(), TPM2_POLICY_SESSION_FIRST).size());
}

void flushSessions(const std::string& tcti) {
  TpmEsys tpm(tcti);
  TSS2_TCTI_CONTEXT* transport = nullptr;
  checkTpm(Esys_GetTcti(tpm.esys(), &transport), "Esys_GetTcti");
  std::vector<TPM2_HANDLE> sessions = handles(tpm.esys(), TPM2_LOADED_SESSION_FIRST);
  const auto policy = handles(tpm.esys(), TPM2_POLICY_SESSION_FIRST);
  sessions.insert(sessions.end(), policy.begin(), policy.end());
  const std::size_t size = Tss2_Sys_GetContextSize(0);
  const auto memory = std::make_unique<unsigned char[]>(size);
  auto* sys = reinterpret_cast<TSS2_SYS_CONTEXT*>(memory.get());
  TSS2_ABI_VERSION abi = TSS2_ABI_VERSION_CURRENT;
  for (const TPM2_HANDLE handle : sessions) {
    checkTpm(Tss2_Sys_Initialize(sys, size, transport, &abi), "Tss2_Sys_Initialize");
    const TSS2_RC rc = Tss2_Sys_FlushContext(sys, handle);
    Tss2_Sys_Finalize(sys);
    checkTpm(rc, "FlushContext");
  }
}

TPMT_PUBLIC publicOf(const Bytes& area) {
  const auto value = unmarshalled(area, Tss2_MU_TPMT_PUBLIC_Unmarshal);
  if (!value) throw std::runtime_error("not a public area");
  return *value;
}

Bytes nameOfPublic(const Bytes& area) { return objectName(publicOf(area)); }

MadeCredential makeCredential(const Bytes& endorsementKey, const Bytes& name, const Bytes& secret) {
  char folder[] = "/tmp/ostrel-credential-XXXXXX";
  if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp");
  const std::filesystem::path dir = folder;
  const auto write = [](const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  Bytes ek = {static_cast<std::uint8_t>(endorsementKey.size() >> 8),
              static_cast<std::uint8_t>(endorsementKey.size())};
  ek.insert(ek.end(), endorsementKey.begin(), endorsementKey.end());
  write(dir / "ek.pub", ek);
  write(dir / "secret", secret);
  std::string hex;
  char two[3];
  for (const auto b : name) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const std::string command = "tpm2_makecredential --tcti none -u " + (dir / "ek.pub").string() +
                              " -s " + (dir / "secret").string() + " -n " + hex + " -o " +
                              (dir / "out").string() + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(dir / "out", std::ios::binary);
  const Bytes out((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);
  // tpm2-tools' file: a magic number and a version, then the two parts.
  if (status != 0 || out.size() < 12) return {};
  const std::size_t blobSize = 2 + (out[8] << 8 | out[9]);
  if (8 + blobSize > out.size()) return {};
  return MadeCredential{
      .blob = Bytes(out.begin() + 8, out.begin() + 8 + static_cast<long>(blobSize)),
      .secret = Bytes(out.begin() + 8 + static_cast<long>(blobSize), out.end())};
}

int transientObjects(const std::string& tcti) {
  TpmEsys tpm(tcti);
  return static_cast<int>(handles(tpm.esys(), TPM2_TRANSIENT_FIRST).size());
}

Bytes changeKeyFile(const Bytes& keyFile, const std::function<void(TPM_KEY_FILE&)>& change) {
  const unsigned char* p = keyFile.data();
  const std::unique_ptr<TPM_KEY_FILE, decltype(&TPM_KEY_FILE_free)> file(
      d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(keyFile.size())), TPM_KEY_FILE_free);
  if (!file) throw std::runtime_error("not a key file");
  change(*file);
  return toDer(i2d_TPM_KEY_FILE, file.get());
}

void forceLockout(const std::string& tcti) {
  TpmEsys tpm(tcti);
  checkTpm(Esys_DictionaryAttackParameters(tpm.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD,
                                           ESYS_TR_NONE, ESYS_TR_NONE, 1, 3600, 3600),
           "DictionaryAttackParameters");
  LockoutProtectedKey key(tpm.esys());
  key.use("wrong");
}

bool isLockedOut(const std::string& tcti) {
  TpmEsys tpm(tcti);
  LockoutProtectedKey key(tpm.esys());
  return key.use("pw") == TPM2_RC_LOCKOUT;
}

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate certificateOf(const Bytes& der) {
  const unsigned char* p = der.data();
  return Certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::vector<Bytes> certificatesOfPem(const std::string& path) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Bytes> certificates;
  while (const Certificate cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)})
    certificates.push_back(toDer(i2d_X509, cert.get()));
  return certificates;
}

bool chainsTo(const Bytes& leaf, const std::vector<Bytes>& intermediates,
              const std::string& rootPath) {
  // By the openssl command, as a server would check it: this process's
  // OpenSSL, quietened for the key store (silenceOpenSsl), has no
  // table of digests to check a certificate's signature with.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ostrel-chain-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto writePem = [](const std::filesystem::path& path, const std::vector<Bytes>& ders) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), BIO_free);
    for (const Bytes& der : ders) {
      const Certificate cert = certificateOf(der);
      if (!out || !cert || PEM_write_bio_X509(out.get(), cert.get()) != 1) return false;
    }
    return out != nullptr;
  };
  std::string command = "openssl verify -CAfile '" + rootPath + "'";
  if (!intermediates.empty()) command += " -untrusted '" + (dir / "chain.pem").string() + "'";
  command += " '" + (dir / "leaf.pem").string() + "' >/dev/null 2>&1";
  const bool verified = writePem(dir / "leaf.pem", {leaf}) &&
                        writePem(dir / "chain.pem", intermediates) &&
                        std::system(command.c_str()) == 0;
  std::filesystem::remove_all(dir);
  return verified;
}

}  // namespace ostrel
