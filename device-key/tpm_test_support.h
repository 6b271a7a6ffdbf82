// Support for tests against a software TPM.
#pragma once

#include <functional>
#include <string>

#include "key_store.h"
#include "tpm_key_file.h"

namespace ostrel {

// The transient objects loaded on the TPM that `tcti` names.
int transientObjects(const std::string& tcti);

// `keyFile` decoded, changed by `change` and encoded again.
Bytes changeKeyFile(const Bytes& keyFile, const std::function<void(TPM_KEY_FILE&)>& change);

// Puts the TPM that `tcti` names into dictionary-attack lockout: it lowers
// the lockout threshold to one failure and makes one failed authorisation
// on a key that the lockout protects.
void forceLockout(const std::string& tcti);

// Whether the TPM that `tcti` names refuses a key that lockout protects.
bool isLockedOut(const std::string& tcti);

}  // namespace ostrel
