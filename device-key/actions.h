// The key actions: "create" a new device key, or "sign" a message with one;
// "enroll" a new attestation key, "activate" a credential made for it, or
// "certify" a device key by it.
#pragma once

#include <cstdint>
#include <string>

#include "device-key/contract/key_store.h"
#include "device-key/records.h"

namespace ostrel {

// Carries out `request` on `store` and answers its action's result.
// Refusals of the request (a member that is not Base64; a challenge of
// other than kMinChallenge to kMaxChallenge bytes) throw RequestRefused
// before the store is asked anything; failures of the store pass through
// unchanged.
Result run(const Request& request, KeyStore& store);

// The TPM's maker (TPM_PT_MANUFACTURER, the TCG's vendor ID) as enroll
// answers it and the verifier names a TPM: the ID's four bytes without the
// spaces and NULs that pad them ("IBM\0": "IBM"); or, where what is left is
// not printable ASCII (or nothing), "id:" and the four bytes in hex
// ("id:00001014"), as the TCG's certificates write it.
std::string manufacturerText(std::uint32_t id);

}  // namespace ostrel
