// The boundary between the device-key helper and its TPM backend, which is a
// module of its own that the helper loads only when a request needs the TPM:
// a request that is refused never loads OpenSSL or the TSS. Plain C, so that
// no C++ object, exception or runtime crosses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Results of the calls below.
enum OstrelTpmStatus { OSTREL_TPM_OK = 0, OSTREL_TPM_FAILED = 1 };

// Room for any of the byte strings that cross the boundary: a key file, a
// public point or a signature.
inline constexpr size_t kOstrelTpmBufferSize = 4096;

struct OstrelTpmBuffer {
  uint8_t data[kOstrelTpmBufferSize];
  size_t size;
};

struct OstrelTpmStore;
struct OstrelTpmKey;

// The module's functions. Each mirrors the KeyStore or SigningKey method of
// that name and keeps its contract; a failure is OSTREL_TPM_FAILED or a null
// pointer, with no cause.
struct OstrelTpmModule {
  OstrelTpmStore* (*open)(const char* tcti);
  void (*close)(OstrelTpmStore* store);
  // OSTREL_TPM_OK with *available set, or OSTREL_TPM_FAILED.
  int (*isAvailable)(OstrelTpmStore* store, int* available);
  // `protection` and `flags` are those of the AccessControl.
  OstrelTpmKey* (*createKey)(OstrelTpmStore* store, int compactRepresentable, int protection,
                             uint32_t flags);
  OstrelTpmKey* (*loadKey)(OstrelTpmStore* store, const uint8_t* data, size_t size);
  int (*dataRepresentation)(const OstrelTpmKey* key, OstrelTpmBuffer* out);
  int (*publicKey)(const OstrelTpmKey* key, OstrelTpmBuffer* out);
  int (*signature)(OstrelTpmKey* key, const uint8_t* message, size_t size, OstrelTpmBuffer* out);
  void (*freeKey)(OstrelTpmKey* key);
};

// The one symbol that the module exports.
const OstrelTpmModule* ostrel_tpm_module_v1(void);
}
