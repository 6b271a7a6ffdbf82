/*
 * Lets tests inspect a TPM, put it into dictionary-attack lockout and alter key files. The
 * functions that take a TCTI open a connection of their own for the call, so what passes between
 * them is the state of the TPM itself. Forcing and detecting lockout both go through a short-lived
 * password-protected HMAC key: the one uses it with a wrong password after lowering the limit, the
 * other with the right one and looks at the response code. Key files are changed in decoded form
 * and encoded again.
 */
#include "tpm_test_support.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "p256.h"
#include "tpm_connection.h"
#include "tpm_templates.h"

namespace ostrel {
namespace {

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
    // TPMA_OBJECT_NODA is left out on purpose: with it, a wrong password would not count towards
    // lockout. USERWITHAUTH lets the plain password authorise the HMAC.
    key.publicArea.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                                      TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                                      TPMA_OBJECT_USERWITHAUTH;
    key.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_HMAC;
    key.publicArea.parameters.keyedHashDetail.scheme.details.hmac.hashAlg = TPM2_ALG_SHA256;
    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.userAuth.size = 2;
    std::memcpy(sensitive.sensitive.userAuth.buffer, "pw", 2);
    TPM2B_PRIVATE* priv = nullptr;
    TPM2B_PUBLIC* pub = nullptr;
    checkTpm(Esys_Create(esys, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                         &key, &outside, &pcrs, &priv, &pub, nullptr, nullptr, nullptr),
             "Create");
    // The result is held until both parts are freed, because checkTpm throws on failure.
    const TSS2_RC rc = Esys_Load(esys, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv,
                                 pub, &key_);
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
    TPM2B_AUTH value{};
    value.size = static_cast<UINT16>(std::strlen(auth));
    std::memcpy(value.buffer, auth, value.size);
    // This only records the password in the ESYS context; the TPM judges it when the HMAC is sent.
    // The code is returned unchecked, since a refusal is what the callers want to see.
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

}  // namespace

int transientObjects(const std::string& tcti) {
  TpmConnection tpm(tcti);
  TPMS_CAPABILITY_DATA* data = nullptr;
  checkTpm(Esys_GetCapability(tpm.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                              TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST, TPM2_MAX_CAP_HANDLES,
                              nullptr, &data),
           "GetCapability");
  // The list starts at the first transient handle and the count is read before the data is freed.
  const int count = static_cast<int>(data->data.handles.count);
  Esys_Free(data);
  return count;
}

Bytes changeKeyFile(const Bytes& keyFile, const std::function<void(TPM_KEY_FILE&)>& change) {
  // d2i moves the pointer it is given past what it has read, hence a separate variable.
  const unsigned char* p = keyFile.data();
  const std::unique_ptr<TPM_KEY_FILE, decltype(&TPM_KEY_FILE_free)> file(
      d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(keyFile.size())), TPM_KEY_FILE_free);
  if (!file) throw std::runtime_error("not a key file");
  change(*file);
  return toDer(i2d_TPM_KEY_FILE, file.get());
}

void forceLockout(const std::string& tcti) {
  TpmConnection tpm(tcti);
  // One failure is now enough for lockout, and the two recovery times of 3600 seconds keep it from
  // lapsing during a test. The lockout hierarchy must have an empty authorisation value.
  checkTpm(Esys_DictionaryAttackParameters(tpm.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD,
                                           ESYS_TR_NONE, ESYS_TR_NONE, 1, 3600, 3600),
           "DictionaryAttackParameters");
  LockoutProtectedKey key(tpm.esys());
  key.use("wrong");
}

bool isLockedOut(const std::string& tcti) {
  TpmConnection tpm(tcti);
  LockoutProtectedKey key(tpm.esys());
  // The right password matters: it adds no failure of its own, and a TPM in lockout refuses even
  // that one, with this code.
  return key.use("pw") == TPM2_RC_LOCKOUT;
}

}  // namespace ostrel
