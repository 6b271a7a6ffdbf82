// The key actions: "create" a new device key, or "sign" a message with one;
// "enroll" a new attestation key, "activate" a credential made for it, or
// "certify" a device key by it.
#pragma once

#include "device-key/contract/key_store.h"
#include "device-key/records.h"

namespace ostrel {

// Carries out `request` on `store` and answers its action's result.
// Refusals of the request (a member that is not Base64; a challenge of
// other than kMinChallenge to kMaxChallenge bytes) throw RequestRefused
// before the store is asked anything; failures of the store pass through
// unchanged.
Result run(const Request& request, KeyStore& store);

}  // namespace ostrel
