// The key actions: "create" a new device key, or "sign" a message with one.
#pragma once

#include "device-key/contract/key_store.h"
#include "device-key/records.h"

namespace ostrel {

// Carries out `request` on `store`. Refusals of the request (an unknown
// action; for "sign" a missing member or text that is not Base64) throw
// RequestRefused before the store is asked anything; failures of the store
// pass through unchanged.
Result run(const Request& request, KeyStore& store);

}  // namespace ostrel
