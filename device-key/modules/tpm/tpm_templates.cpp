#include "device-key/modules/tpm/tpm_templates.h"

#include <algorithm>
#include <array>

#include "device-key/modules/tpm/tss_marshal.h"
#include "device-key/p256/sizes.h"

namespace ostrel {
namespace {

bool equals(const TPM2B_NAME& name, const Bytes& bytes) {
  return std::ranges::equal(std::span(name.name, std::min<size_t>(name.size, sizeof name.name)),
                            bytes);
}

}  // namespace

bool isOwnerStorageKey(const TPM2B_PUBLIC& pub, const TPM2B_NAME& name,
                       const TPM2B_NAME& qualifiedName) {
  TPMT_PUBLIC withoutUnique = pub.publicArea;
  withoutUnique.unique = {};
  const Bytes area = marshalledPublic(pub.publicArea);
  if (area.empty() ||
      marshalledPublic(withoutUnique) != marshalledPublic(parentTemplate().publicArea))
    return false;
  const Bytes expectedName = nameBy(TPM2_ALG_SHA256, area);
  if (!equals(name, expectedName)) return false;
  Bytes qualified = {TPM2_RH_OWNER >> 24, (TPM2_RH_OWNER >> 16) & 0xff, (TPM2_RH_OWNER >> 8) & 0xff,
                     TPM2_RH_OWNER & 0xff};
  qualified.insert(qualified.end(), expectedName.begin(), expectedName.end());
  return equals(qualifiedName, nameBy(TPM2_ALG_SHA256, qualified));
}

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

TPM2B_PUBLIC p256Template(TPMA_OBJECT attributes) {
  TPM2B_PUBLIC t{};
  t.publicArea.type = TPM2_ALG_ECC;
  t.publicArea.nameAlg = TPM2_ALG_SHA256;
  t.publicArea.objectAttributes = attributes | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                  TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                  TPMA_OBJECT_NODA;
  auto& ecc = t.publicArea.parameters.eccDetail;
  ecc.symmetric.algorithm = TPM2_ALG_NULL;
  ecc.scheme.scheme = TPM2_ALG_NULL;
  ecc.curveID = TPM2_ECC_NIST_P256;
  ecc.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

}  // namespace

TPM2B_PUBLIC parentTemplate() {
  TPM2B_PUBLIC t = p256Template(TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT);
  auto& symmetric = t.publicArea.parameters.eccDetail.symmetric;
  symmetric.algorithm = TPM2_ALG_AES;
  symmetric.keyBits.aes = 128;
  symmetric.mode.aes = TPM2_ALG_CFB;
  return t;
}

TPM2B_PUBLIC signingKeyTemplate() {
  TPM2B_PUBLIC t = p256Template(TPMA_OBJECT_SIGN_ENCRYPT);
  auto& scheme = t.publicArea.parameters.eccDetail.scheme;
  scheme.scheme = TPM2_ALG_ECDSA;
  scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  return t;
}

TPM2B_PUBLIC attestationKeyTemplate() {
  TPM2B_PUBLIC t = signingKeyTemplate();
  t.publicArea.objectAttributes |= TPMA_OBJECT_RESTRICTED;
  return t;
}

TPM2B_PUBLIC endorsementKeyTemplate(TPMI_ALG_PUBLIC type, bool highRange) {
  TPM2B_PUBLIC t{};
  auto& area = t.publicArea;
  area.type = type;
  area.nameAlg = TPM2_ALG_SHA256;
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                          TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_ADMINWITHPOLICY |
                          TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  if (highRange) area.objectAttributes |= TPMA_OBJECT_USERWITHAUTH;
  const auto& policy = highRange ? kPolicyB : kPolicyA;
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
    if (!highRange) area.unique.rsa.size = kRsaModulusSize;
  } else {
    auto& ecc = area.parameters.eccDetail;
    ecc.symmetric = symmetric;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    if (!highRange) area.unique.ecc.x.size = area.unique.ecc.y.size = kCoordinateSize;
  }
  return t;
}

}  // namespace ostrel
