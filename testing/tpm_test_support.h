// Support for tests against a software TPM.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <functional>
#include <string>
#include <vector>

#include "device-key/contract/key_store.h"
#include "testing/key_file_asn1.h"

namespace ostrel {

// The transient objects loaded on the TPM that `tcti` names.
int transientObjects(const std::string& tcti);

// Flushes every transient object on the TPM that `tcti` names.
void flushTransientObjects(const std::string& tcti);

// The sessions loaded on the TPM that `tcti` names, and flushing them all.
int loadedSessions(const std::string& tcti);
void flushSessions(const std::string& tcti);

// A credential as tpm2_makecredential (tpm2-tools, offline: it shares no code
// with the key store) makes it for the EK `endorsementKey` (TPMT_PUBLIC) and
// the object named `name`, of `secret`: its TPM2B_ID_OBJECT and
// TPM2B_ENCRYPTED_SECRET. Empty parts when the tool fails.
struct MadeCredential {
  Bytes blob;
  Bytes secret;
};
MadeCredential makeCredential(const Bytes& endorsementKey, const Bytes& name, const Bytes& secret);

// A marshalled public area (TPMT_PUBLIC), whole; throws std::runtime_error
// for anything else. And the name of the object whose public area it is.
TPMT_PUBLIC publicOf(const Bytes& area);
Bytes nameOfPublic(const Bytes& area);

// What a test puts at the persistent storage key's handle, 0x81000001.
enum class PersistentKey {
  standard,         // the owner's standard ECC storage key
  otherUnique,      // the same template with another unique input
  rsa,              // an RSA storage primary
  otherAttributes,  // the ECC template without noDA
  child,            // a child of the standard key, of the same template
};

// Makes `kind` persistent at 0x81000001 in place of whatever is there, on
// the TPM that `tcti` names, with the owner authorisation `ownerAuth`.
void makePersistentKey(const std::string& tcti, PersistentKey kind,
                       const std::string& ownerAuth = "");

// Empties 0x81000001.
void removePersistentKey(const std::string& tcti, const std::string& ownerAuth = "");

// Changes the owner hierarchy's authorisation from `current` to `next`.
void changeOwnerAuth(const std::string& tcti, const std::string& current, const std::string& next);

// `keyFile` decoded, changed by `change` and encoded again.
Bytes changeKeyFile(const Bytes& keyFile, const std::function<void(TPM_KEY_FILE&)>& change);

// Puts the TPM that `tcti` names into dictionary-attack lockout: it lowers
// the lockout threshold to one failure and makes one failed authorisation
// on a key that the lockout protects.
void forceLockout(const std::string& tcti);

// Whether the TPM that `tcti` names refuses a key that lockout protects.
bool isLockedOut(const std::string& tcti);

// The certificates of the PEM file at `path`, DER, in its order; throws
// std::runtime_error when it cannot be read.
std::vector<Bytes> certificatesOfPem(const std::string& path);

// Whether the DER certificate `leaf` verifies under the root of the PEM
// file at `rootPath` alone, with `intermediates` (DER) to build the path
// (`openssl verify`).
bool chainsTo(const Bytes& leaf, const std::vector<Bytes>& intermediates,
              const std::string& rootPath);

}  // namespace ostrel
