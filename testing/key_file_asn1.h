/* The TPM 2.0 key file ("TSS2 PRIVATE KEY") in DER on OpenSSL's ASN.1
 * templates, for the tests alone: the reader and encoder that the key
 * file's own (device-key/modules/tpm/key_file.h) is held to, and a way to change a
 * key file's fields. The ASN.1 TPMKey form that the tpm2 OpenSSL provider
 * and tpm2-tools read and write; only the fields a loadable key with empty
 * authorisation needs are part of this form; a file carrying a policy, a
 * secret or another optional field does not decode. */
#ifndef OSTREL_KEY_FILE_ASN1_H
#define OSTREL_KEY_FILE_ASN1_H

#include <openssl/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  ASN1_OBJECT* type;          /* 2.23.133.10.1.3, a loadable key */
  ASN1_BOOLEAN emptyAuth;     /* [0] EXPLICIT, optional; -1 when absent */
  ASN1_INTEGER* parent;       /* the parent's handle */
  ASN1_OCTET_STRING* pubkey;  /* marshalled TPM2B_PUBLIC */
  ASN1_OCTET_STRING* privkey; /* marshalled TPM2B_PRIVATE */
} TPM_KEY_FILE;

TPM_KEY_FILE* TPM_KEY_FILE_new(void);
void TPM_KEY_FILE_free(TPM_KEY_FILE* file);
TPM_KEY_FILE* d2i_TPM_KEY_FILE(TPM_KEY_FILE** file, const unsigned char** in, long length);
int i2d_TPM_KEY_FILE(const TPM_KEY_FILE* file, unsigned char** out);

#ifdef __cplusplus
}
#endif

#endif
