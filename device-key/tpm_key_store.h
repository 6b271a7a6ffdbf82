// The key store on a TPM 2.0, through tpm2-tss (ESAPI).
//
// Keys are ECC P-256 signing keys under the owner hierarchy's standard ECC
// storage primary (the parent that tpm2-tools and the tpm2 OpenSSL provider
// re-create for handle 0x40000001, and that many systems keep persistent at
// 0x81000001). A key's data representation is its TPM 2.0 key file in DER;
// the private part inside it is encrypted by the parent, so it is of use only
// on the TPM that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "key_store.h"

namespace ostrel {

class TpmConnection;

class TpmKeyStore final : public KeyStore {
 public:
  // `tcti` names the one connection to use, as "device:/dev/tpmrm0",
  // "swtpm:path=/run/swtpm/sock" or "swtpm:host=127.0.0.1,port=2321";
  // nothing else is tried.
  // The connection is opened on first use. Making a store silences the TSS
  // and OpenSSL for the life of the process: no logging, no configuration
  // file, whatever the environment holds.
  explicit TpmKeyStore(std::string tcti);
  ~TpmKeyStore() override;

  // False when there is no TPM that this user may reach (no device, no
  // permission; for a simulator, nothing listening); true when the TPM
  // answers. Once the TPM has been reached, any failure throws: it may work
  // a moment later, so it is not an answer that there is none.
  bool isAvailable() override;
  std::unique_ptr<SigningKey> createKey(bool compactRepresentable,
                                        const AccessControl& access) override;
  std::unique_ptr<SigningKey> loadKey(std::span<const std::uint8_t> dataRepresentation) override;

  // The most keys that createKey makes in search of a compact-representable one.
  static constexpr int kCompactTries = 100;

 private:
  TpmConnection& connection();
  bool ownerAuthSet();

  std::string tcti_;
  std::unique_ptr<TpmConnection> connection_;
  std::optional<bool> ownerAuthSet_;  // asked once a run
};

}  // namespace ostrel
