#include "device-key/tpm/endorsement_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>
#include <tss2/tss2_mu.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "device-key/tpm/tpm_busy.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

// The authorisation policies of the EK credential profile's templates:
// PolicyA is PolicySecret(TPM_RH_ENDORSEMENT); PolicyB (SHA-256) is PolicyOR
// of PolicyA and PolicyC, the authorisation by the NV index 0x01c07f01.
constexpr std::array<std::uint8_t, 32> kPolicyA = {
    0x83, 0x71, 0x97, 0x67, 0x44, 0x84, 0xb3, 0xf8, 0x1a, 0x90, 0xcc, 0x8d, 0x46, 0xa5, 0xd7, 0x24,
    0xfd, 0x52, 0xd7, 0x6e, 0x06, 0x52, 0x0b, 0x64, 0xf2, 0xa1, 0xda, 0x1b, 0x33, 0x14, 0x69, 0xaa};
constexpr std::array<std::uint8_t, 32> kPolicyB = {
    0xca, 0x3d, 0x0a, 0x99, 0xa2, 0xb9, 0x39, 0x06, 0xf7, 0xa3, 0x34, 0x24, 0x14, 0xef, 0xcf, 0xb3,
    0xa3, 0x85, 0xd4, 0x4c, 0xd1, 0xfd, 0x45, 0x90, 0x89, 0xd1, 0x9b, 0x50, 0x71, 0xc0, 0xb7, 0xa0};

constexpr std::uint16_t kRsaModulusSize = 256;

// A template of the profile: a restricted decryption key of the endorsement
// hierarchy with AES-128-CFB as its symmetric algorithm. The low range's has
// adminWithPolicy alone (attributes 0x000300b2), a unique field of zeros of
// the key's size and PolicyA; the high range's also userWithAuth
// (0x000300f2), an empty unique field and PolicyB.
TPM2B_PUBLIC ekTemplate(TPMI_ALG_PUBLIC type, bool high) {
  TPM2B_PUBLIC t{};
  auto& area = t.publicArea;
  area.type = type;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                          TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  if (high) area.objectAttributes |= TPMA_OBJECT_USERWITHAUTH;
  const auto& policy = high ? kPolicyB : kPolicyA;
  area.authPolicy.size = policy.size();
  std::copy(policy.begin(), policy.end(), area.authPolicy.buffer);
  TPMT_SYM_DEF_OBJECT symmetric{};
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  if (type == TPM2_ALG_RSA) {
    auto& rsa = area.parameters.rsaDetail;
    rsa.symmetric = symmetric;
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = 2048;
    rsa.exponent = 0;
    if (!high) area.unique.rsa.size = kRsaModulusSize;
  } else {
    auto& ecc = area.parameters.eccDetail;
    ecc.symmetric = symmetric;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    if (!high) area.unique.ecc.x.size = area.unique.ecc.y.size = kCoordinateSize;
  }
  return t;
}

const std::array<EkProfile, 4> kProfiles = {{
    {0x01c00002, 0x81010001, ekTemplate(TPM2_ALG_RSA, false), true},
    {0x01c00012, 0x81010001, ekTemplate(TPM2_ALG_RSA, true), false},
    {0x01c0000a, 0x81010002, ekTemplate(TPM2_ALG_ECC, false), true},
    {0x01c00014, 0x81010002, ekTemplate(TPM2_ALG_ECC, true), false},
}};

// Whether `area` is `templ` in every field but the unique one.
bool isOfTemplate(const TPMT_PUBLIC& area, const TPMT_PUBLIC& templ) {
  TPMT_PUBLIC withoutUnique = area;
  withoutUnique.unique = templ.unique;
  const Bytes bytes = marshalledPublic(withoutUnique);
  return !bytes.empty() && bytes == marshalledPublic(templ);
}

// The first profile whose certificate index the TPM has; the NV indices of
// the EK certificates' range come in one GetCapability.
const EkProfile* profileWithCertificate(TpmConnection& connection, ESYS_TR audit) {
  TPMS_CAPABILITY_DATA* raw = nullptr;
  whileBusy([&] {
    checkTpm(Esys_GetCapability(connection.esys(), audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                TPM2_CAP_HANDLES, 0x01c00000, 64, nullptr, &raw),
             "GetCapability");
  });
  const EsysPtr<TPMS_CAPABILITY_DATA> data(raw);
  if (data->capability != TPM2_CAP_HANDLES)
    throw KeyStoreError("GetCapability: not the handles asked for");
  const auto& handles = data->data.handles;
  const auto* end = handles.handle + std::min<std::size_t>(handles.count, TPM2_MAX_CAP_HANDLES);
  for (const EkProfile& profile : kProfiles)
    if (std::find(handles.handle, end, profile.certificateIndex) != end) return &profile;
  return nullptr;
}

// The NV index `index`, read whole: ESYS's NV_ReadPublic for its object,
// ours under the audit session for its size and attributes, and an NV_Read
// for each kNvReadChunk. (A name that ESYS took from a changed response
// fails the audited commands that name the index.) The index authorises
// the reads with its (empty) authorisation value, or the owner where only
// the owner may read it.
Bytes readNv(TpmConnection& connection, TPM2_HANDLE index, ESYS_TR audit) {
  ESYS_TR nv = ESYS_TR_NONE;
  whileBusy([&] {
    checkTpm(Esys_TR_FromTPMPublic(connection.esys(), index, ESYS_TR_NONE, ESYS_TR_NONE,
                                   ESYS_TR_NONE, &nv),
             "NV_ReadPublic");
  });
  struct Forget {
    TpmConnection& connection;
    ESYS_TR& nv;
    ~Forget() { Esys_TR_Close(connection.esys(), &nv); }
  } forget{connection, nv};
  TPM2B_NV_PUBLIC* rawPublic = nullptr;
  whileBusy([&] {
    checkTpm(Esys_NV_ReadPublic(connection.esys(), nv, audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                &rawPublic, nullptr),
             "NV_ReadPublic");
  });
  const EsysPtr<TPM2B_NV_PUBLIC> nvPublic(rawPublic);
  const TPMA_NV attributes = nvPublic->nvPublic.attributes;
  const std::size_t size = nvPublic->nvPublic.dataSize;
  if (size == 0 || size > kMaxCertificate || !(attributes & TPMA_NV_WRITTEN))
    throw KeyStoreError("no certificate in the EK certificate's index");
  ESYS_TR auth = nv;
  if (!(attributes & TPMA_NV_AUTHREAD)) {
    if (!(attributes & TPMA_NV_OWNERREAD)) throw KeyStoreError("the certificate cannot be read");
    auth = ESYS_TR_RH_OWNER;
  }
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    const auto chunk =
        static_cast<std::uint16_t>(std::min<std::size_t>(kNvReadChunk, size - out.size()));
    TPM2B_MAX_NV_BUFFER* raw = nullptr;
    whileBusy([&] {
      checkTpm(Esys_NV_Read(connection.esys(), auth, nv, ESYS_TR_PASSWORD, audit, ESYS_TR_NONE,
                            chunk, static_cast<std::uint16_t>(out.size()), &raw),
               "NV_Read");
    });
    const EsysPtr<TPM2B_MAX_NV_BUFFER> data(raw);
    if (data->size != chunk) throw KeyStoreError("NV_Read: not the part asked for");
    out.insert(out.end(), data->buffer, data->buffer + data->size);
  }
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The certificate at the start of `der`, and in `*length` how many bytes
// it takes. Throws KeyStoreError when it does not parse.
std::unique_ptr<X509, X509Free> parseCertificate(std::span<const std::uint8_t> der,
                                                 std::size_t* length = nullptr) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw KeyStoreError("not a certificate");
  if (length) *length = static_cast<std::size_t>(p - der.data());
  return cert;
}

Bn bnParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &value) != 1) throw KeyStoreError("certificate key");
  return Bn(value);
}

template <std::size_t N>
std::uint16_t padded(const Bn& value, std::uint8_t (&out)[N], std::size_t size) {
  if (size > N || BN_bn2binpad(value.get(), out, static_cast<int>(size)) < 0)
    throw KeyStoreError("certificate key of another size");
  return static_cast<std::uint16_t>(size);
}

}  // namespace

std::span<const EkProfile> ekProfiles() { return kProfiles; }

std::size_t certificateLength(std::span<const std::uint8_t> bytes) {
  std::size_t length = 0;
  parseCertificate(bytes, &length);
  return length;
}

std::string certificateIssuer(std::span<const std::uint8_t> der) {
  const auto cert = parseCertificate(der);
  const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out || X509_NAME_print_ex(out.get(), X509_get_issuer_name(cert.get()), 0,
                                 XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    throw KeyStoreError("cannot print the issuer");
  char* text = nullptr;
  const long size = BIO_get_mem_data(out.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

TPMU_PUBLIC_ID certificateKey(std::span<const std::uint8_t> der, const EkProfile& profile) {
  const auto cert = parseCertificate(der);
  const EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) throw KeyStoreError("not a certificate");
  TPMU_PUBLIC_ID unique{};
  if (profile.templ.publicArea.type == TPM2_ALG_RSA) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048 ||
        !BN_is_word(bnParam(key, OSSL_PKEY_PARAM_RSA_E).get(), 65537))
      throw KeyStoreError("the certificate's key is not an RSA 2048 EK");
    unique.rsa.size =
        padded(bnParam(key, OSSL_PKEY_PARAM_RSA_N), unique.rsa.buffer, kRsaModulusSize);
    return unique;
  }
  char group[32] = {};
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     nullptr) != 1 ||
      std::strcmp(group, "prime256v1") != 0)
    throw KeyStoreError("the certificate's key is not a P-256 EK");
  unique.ecc.x.size =
      padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X), unique.ecc.x.buffer, kCoordinateSize);
  unique.ecc.y.size =
      padded(bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y), unique.ecc.y.buffer, kCoordinateSize);
  return unique;
}

std::unique_ptr<EndorsementKey> EndorsementKey::find(TpmConnection& connection) {
  std::unique_ptr<EndorsementKey> ek(new EndorsementKey(connection));
  const ESYS_TR audit = ek->audit();
  const EkProfile* withCertificate = profileWithCertificate(connection, audit);
  ek->profile_ = withCertificate ? withCertificate : &kProfiles[0];
  const EkProfile& profile = ek->profile();

  // With a certificate, the EK's whole public area is known before the TPM
  // is asked for it: a persistent key is that one when its name is.
  std::optional<TPMT_PUBLIC> expected;
  if (withCertificate) {
    Bytes nv = readNv(connection, profile.certificateIndex, audit);
    nv.resize(certificateLength(nv));
    expected = profile.templ.publicArea;
    expected->unique = certificateKey(nv, profile);
    ek->certificate_ = std::move(nv);
  }

  ESYS_TR persistent = ESYS_TR_NONE;
  const TSS2_RC rc = whileBusy([&] {
    const TSS2_RC found =
        Esys_TR_FromTPMPublic(connection.esys(), profile.persistentHandle, ESYS_TR_NONE,
                              ESYS_TR_NONE, ESYS_TR_NONE, &persistent);
    if (found != TSS2_RC_SUCCESS && !isNoObject(found)) checkTpm(found, "ReadPublic");
    return found;
  });
  if (rc == TSS2_RC_SUCCESS) {
    bool matches = false;
    if (expected) {
      TPM2B_NAME* name = nullptr;
      checkTpm(Esys_TR_GetName(connection.esys(), persistent, &name), "Esys_TR_GetName");
      const EsysPtr<TPM2B_NAME> freeName(name);
      matches =
          Bytes(name->name, name->name + std::min<std::size_t>(name->size, sizeof name->name)) ==
          objectName(*expected);
    } else {
      TPM2B_PUBLIC* pub = nullptr;
      whileBusy([&] {
        checkTpm(Esys_ReadPublic(connection.esys(), persistent, audit, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &pub, nullptr, nullptr),
                 "ReadPublic");
      });
      const EsysPtr<TPM2B_PUBLIC> freePub(pub);
      matches = isOfTemplate(pub->publicArea, profile.templ.publicArea);
      if (matches) expected = pub->publicArea;
    }
    if (matches) {
      ek->handle_ = persistent;
      ek->public_ = marshalledPublic(*expected);
      return ek;
    }
    Esys_TR_Close(connection.esys(), &persistent);
  }

  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_DATA outsideInfo{};
  const TPML_PCR_SELECTION pcrs{};
  TPM2B_PUBLIC* rawPub = nullptr;
  whileBusy([&] {
    checkTpm(Esys_CreatePrimary(connection.esys(), ESYS_TR_RH_ENDORSEMENT, ESYS_TR_PASSWORD, audit,
                                ESYS_TR_NONE, &sensitive, &profile.templ, &outsideInfo, &pcrs,
                                &ek->handle_, &rawPub, nullptr, nullptr, nullptr),
             "CreatePrimary");
  });
  ek->derived_ = true;
  const EsysPtr<TPM2B_PUBLIC> pub(rawPub);
  if (!isOfTemplate(pub->publicArea, profile.templ.publicArea))
    throw KeyStoreError("the derived EK is not of its template");
  ek->public_ = marshalledPublic(pub->publicArea);
  if (expected && ek->public_ != marshalledPublic(*expected))
    throw KeyStoreError("the EK certificate's key is not the TPM's EK");
  return ek;
}

EndorsementKey::~EndorsementKey() {
  if (handle_ == ESYS_TR_NONE) return;
  if (derived_)
    connection_.flush(handle_);
  else
    Esys_TR_Close(connection_.esys(), &handle_);
}

}  // namespace ostrel
