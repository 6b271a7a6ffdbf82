// What the check makes of the endorsement key that "enroll" answers: its
// kind; the TPM that its certificate names; and whether a path from that
// certificate, through the certificates that the TPM holds of its chain,
// reaches a certificate of the TPM makers' set that the packages install.
// Nothing here is a failure of the machine: a software TPM's certificate or
// a company's own CA's is as normal as a maker's.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check/makers_service.h"
#include "device-key/contract/key_store.h"

namespace ostrel::check {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The makers' CA certificates: every certificate of the PEM files (*.pem)
// of one folder's roots/, the anchors, and of its intermediates/, which
// lead to them and are never anchors; each once however many files hold
// it. Text around a PEM block is allowed, as the makers publish some so.
class MakersSet {
 public:
  // Reads `folder`. A folder that is missing or cannot be read gives an
  // empty part, and a file that cannot be read adds nothing.
  static MakersSet read(const std::string& folder);

  std::size_t size() const { return roots_.size() + intermediates_.size(); }
  const std::vector<X509Ptr>& roots() const { return roots_; }
  const std::vector<X509Ptr>& intermediates() const { return intermediates_; }

 private:
  std::vector<X509Ptr> roots_{};
  std::vector<X509Ptr> intermediates_{};
};

// The TPM that an EK certificate names in its subject alternative name: a
// directoryName with the TCG's attributes 2.23.133.2.1 (manufacturer), .2
// (model) and .3 (version). A member that it does not name is empty.
struct TpmName {
  std::string manufacturer{};  // vendorId's name of it ("STM"), or as written
  std::string model{};         // as written: "ST33HTPHAHB4"
  std::string version{};       // the hex digits after "id:": "00490004"
};

// The TPM's maker that an EK certificate's TCG manufacturer attribute
// (2.23.133.2.1) names: "id:" and the vendor ID's four bytes in hex, of
// either case ("id:53544D20"), named as the helper names that ID in
// enroll's answer (manufacturerText: "STM"); or, where those bytes are not
// text, the attribute as written ("id:00001014", swtpm's). None for a
// value of another form, which tpmName gives as written. The verifier
// (vendorText of node/certificates.cjs) names it by the same rule; the
// cases of testing/vendor-ids.json hold both to it.
std::optional<std::string> vendorId(const std::string& attribute);

// Where the path from an EK certificate goes.
struct ChainReach {
  enum class Kind {
    reached,  // a certificate of the makers' set
    outside,  // a CA that is not in the set: a root not in it, or an issuer not at hand
    failed,   // a certificate on the path that does not verify, for `reason`
  } kind = Kind::outside;
  // reached: the set's certificate (its subject); outside: the CA where the
  // path ends; failed: the certificate that failed (its subject).
  std::string name{};
  std::string reason{};  // OpenSSL's, when not reached
};

// An EK certificate as the check reads it.
struct EndorsementCertificate {
  std::string issuer{};          // as OpenSSL prints a name, one line (RFC 2253)
  std::optional<TpmName> tpm{};  // none where it names none
  std::string makers{};          // the makers' set's folder
  std::size_t makersCertificates = 0;
  ChainReach reach{};
};

// What the check makes of enroll's endorsement key.
struct Attestation {
  std::string endorsementKey{};       // "RSA 2048" or "ECC P-256"
  std::size_t chainCertificates = 0;  // of the TPM's chain, as enroll answered them
  std::optional<EndorsementCertificate> certificate{};  // none where the TPM holds none
  // Where the TPM holds none: the service of its maker that a server would
  // ask for it (makers_service.h), where the maker has one.
  std::optional<MakersService> service{};
};

// The TPM that `certificate` names; none where its subject alternative
// name has no directoryName of those attributes.
std::optional<TpmName> tpmName(const X509* certificate);

// Where the path from `certificate` goes, with `chain` as the certificates
// that may be on it but are not trusted on their own, and `makers` as the
// certificates that end it.
ChainReach reach(X509* certificate, std::span<const X509Ptr> chain, const MakersSet& makers);

// Enroll's endorsement key: `endorsementKey` (TPMT_PUBLIC) of RSA 2048 or
// ECC P-256, its `certificate` (DER, none where the TPM holds none), whose
// key must be the endorsement key's, and the TPM's `chain` (DER each).
// None where any of them is not what the helper must answer: a public area
// of another kind, bytes that are not one whole certificate, a certificate
// of another key. The makers' set is read from `makers` where there is a
// certificate.
std::optional<Attestation> attest(std::span<const std::uint8_t> endorsementKey,
                                  const std::optional<Bytes>& certificate,
                                  std::span<const Bytes> chain, const std::string& makers);

}  // namespace ostrel::check
