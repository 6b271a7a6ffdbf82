// The signing path: "sign" on the TPM with SAPI alone (tpm_sys.h), which the
// signing module (sign_module.cpp) carries without ESYS or OpenSSL. With the
// persistent storage key it is three commands, Load, Sign and FlushContext;
// storage_key.h gives the rule of the parent, which Load applies here
// without asking the TPM first what is at the persistent handle.
#pragma once

#include <tss2/tss2_tpm2_types.h>

#include <span>

#include "device-key/contract/key_store.h"
#include "device-key/tpm/tpm_transport.h"

namespace ostrel {

// The scheme of the key store's signatures: ECDSA over SHA-256.
TPMT_SIG_SCHEME ecdsaScheme();

// The DER ECDSA-Sig-Value of a TPM's ECDSA signature. Throws KeyStoreError
// for any other signature.
Bytes derOf(const TPMT_SIGNATURE& signature);

// Signs `message` with the key of `keyFile` (a device key) on the TPM of
// `link`, and answers only a signature that verifies under the key's public
// point. The key loads under the persistent storage key when the TPM takes
// it there, else under the derived one, which is flushed once the key is
// loaded; the key is flushed before this returns, on every path. Throws
// KeyStoreError (TpmError for the TPM's refusals), "no TPM" when the TPM
// is not there.
SignedMessage signOnTpm(const TpmLink& link, std::span<const std::uint8_t> keyFile,
                        std::span<const std::uint8_t> message);

}  // namespace ostrel
