#include "device-key/tpm/tpm_templates.h"

namespace ostrel {
namespace {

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

}  // namespace ostrel
