/* The boundary between the device-key helper and its TPM backend, which is a
 * module of its own that the helper loads only when a request needs the TPM:
 * a request that is refused never loads OpenSSL or the TSS. Plain C (a C
 * file of the contract includes it, so that it stays so): no C++ object,
 * exception or runtime crosses it.
 *
 * One call a request, on the TPM that the caller hands over (OstrelTpmTarget).
 * Each does the whole action, flushes whatever it put on the TPM and closes
 * the connection it made before it returns. The caller opens the kernel's
 * device with the TPM's group and gives the group up for good before the
 * call, so the module runs with the user's rights alone; it reports each
 * deadline of its own on the target's watch, so that the caller can bound the
 * call even where the kernel makes the module wait for the TPM. */
#ifndef OSTREL_TPM_MODULE_H
#define OSTREL_TPM_MODULE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls below. A failure has no cause. */
enum OstrelTpmStatus {
  OSTREL_TPM_OK = 0,
  OSTREL_TPM_FAILED = 1,
  OSTREL_TPM_ABSENT = 2 /* create, enroll: no TPM that this user may reach */
};

enum {
  OSTREL_TPM_POINT_SIZE = 65,     /* X9.63 uncompressed P-256 point */
  OSTREL_TPM_SIGNATURE_MAX = 72,  /* DER ECDSA-Sig-Value of P-256 */
  OSTREL_TPM_KEY_FILE_MAX = 4096, /* a key file that the module writes */
  OSTREL_TPM_PUBLIC_MAX = 1024,   /* a marshalled TPMT_PUBLIC */
  OSTREL_TPM_CERTIFICATE_MAX = 4096,
  OSTREL_TPM_CHAIN_MAX = 12288, /* the chain's certificates, one after another */
  OSTREL_TPM_CHAIN_CERTIFICATES_MAX = 8,
  OSTREL_TPM_CREDENTIAL_MAX = 64, /* a TPM2B_DIGEST's */
  OSTREL_TPM_ATTEST_MAX = 1024    /* a marshalled TPMS_ATTEST of Certify */
};

struct OstrelTpmCreated {
  uint8_t keyFile[OSTREL_TPM_KEY_FILE_MAX];
  size_t keyFileSize;
  uint8_t publicKey[OSTREL_TPM_POINT_SIZE];
};

struct OstrelTpmSigned {
  uint8_t publicKey[OSTREL_TPM_POINT_SIZE];
  uint8_t signature[OSTREL_TPM_SIGNATURE_MAX];
  size_t signatureSize;
};

struct OstrelTpmEnrolled {
  uint8_t attestationKey[OSTREL_TPM_KEY_FILE_MAX];
  size_t attestationKeySize;
  uint8_t attestationPublic[OSTREL_TPM_PUBLIC_MAX];
  size_t attestationPublicSize;
  uint8_t endorsementKey[OSTREL_TPM_PUBLIC_MAX];
  size_t endorsementKeySize;
  uint8_t endorsementCertificate[OSTREL_TPM_CERTIFICATE_MAX];
  size_t endorsementCertificateSize; /* 0: the TPM holds none */
  /* The chain's certificates, one after another: endorsementChainSizes[0]
   * bytes, then endorsementChainSizes[1], and so on. */
  uint8_t endorsementChain[OSTREL_TPM_CHAIN_MAX];
  size_t endorsementChainSizes[OSTREL_TPM_CHAIN_CERTIFICATES_MAX];
  size_t endorsementChainCount; /* 0: the TPM holds none */
  uint32_t manufacturer;        /* TPM_PT_MANUFACTURER */
};

struct OstrelTpmActivated {
  uint8_t credential[OSTREL_TPM_CREDENTIAL_MAX];
  size_t credentialSize;
};

struct OstrelTpmCertified {
  uint8_t attestation[OSTREL_TPM_ATTEST_MAX];
  size_t attestationSize;
  uint8_t signature[OSTREL_TPM_SIGNATURE_MAX];
  size_t signatureSize;
  uint8_t keyPublic[OSTREL_TPM_PUBLIC_MAX];
  size_t keyPublicSize;
  uint8_t publicKey[OSTREL_TPM_POINT_SIZE];
};

/* The TPM of one call. */
struct OstrelTpmTarget {
  /* The kernel's TPM device, open for reading and writing, non-blocking,
   * which stays the caller's: the module leaves it open, so that the caller
   * can hand the result on before it lets the device go (the kernel's
   * close flushes the file's objects and waits behind other clients'
   * commands). Or -1: then `tcti` names a software TPM's socket
   * ("swtpm:..."), which the module connects to itself. */
  int device;
  const char* tcti;
  /* -1, or the write end of a pipe on which the module writes, in one write
   * each, a uint32_t: the milliseconds from now within which it will write
   * again or return. It writes one before it sends each command (that
   * command's limit) and one after each response (the limit of its own work
   * up to the next command or its return). A caller that hears nothing by
   * then may take the TPM for hung. */
  int watch;
};

/* The module's functions. Each keeps the contract of the KeyStore operation
 * of its name (key_store.h). */
struct OstrelTpmModule {
  /* OSTREL_TPM_OK with *out filled, OSTREL_TPM_ABSENT (only for a software
   * TPM, whose reach the module tells), or OSTREL_TPM_FAILED. */
  int (*create)(const struct OstrelTpmTarget* target, struct OstrelTpmCreated* out);
  /* OSTREL_TPM_OK with *out filled, or OSTREL_TPM_FAILED. */
  int (*sign)(const struct OstrelTpmTarget* target, const uint8_t* keyFile, size_t keyFileSize,
              const uint8_t* message, size_t messageSize, struct OstrelTpmSigned* out);
  /* As create. */
  int (*enroll)(const struct OstrelTpmTarget* target, struct OstrelTpmEnrolled* out);
  /* As sign. */
  int (*activate)(const struct OstrelTpmTarget* target, const uint8_t* attestationKey,
                  size_t attestationKeySize, const uint8_t* credentialBlob,
                  size_t credentialBlobSize, const uint8_t* encryptedSecret,
                  size_t encryptedSecretSize, struct OstrelTpmActivated* out);
  int (*certify)(const struct OstrelTpmTarget* target, const uint8_t* keyFile, size_t keyFileSize,
                 const uint8_t* attestationKey, size_t attestationKeySize, const uint8_t* challenge,
                 size_t challengeSize, struct OstrelTpmCertified* out);
};

/* The one symbol that the module exports, named here once: the module
 * defines it by OSTREL_TPM_MODULE_ENTRY, the program looks it up by
 * OSTREL_TPM_MODULE_ENTRY_NAME. A new version of the boundary is a new name. */
#define OSTREL_TPM_MODULE_ENTRY ostrel_tpm_module_v7
#define OSTREL_TPM_MODULE_NAME_OF(entry) #entry
#define OSTREL_TPM_MODULE_STRING(entry) OSTREL_TPM_MODULE_NAME_OF(entry)
#define OSTREL_TPM_MODULE_ENTRY_NAME OSTREL_TPM_MODULE_STRING(OSTREL_TPM_MODULE_ENTRY)
const struct OstrelTpmModule* OSTREL_TPM_MODULE_ENTRY(void);
typedef const struct OstrelTpmModule* (*OstrelTpmModuleEntry)(void);

#ifdef __cplusplus
}
#endif

#endif
