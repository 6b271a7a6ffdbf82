#include "device-key/modules/tpm/key_file.h"

#include <tss2/tss2_mu.h>

#include <algorithm>

#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"

namespace ostrel {
namespace {

// The key file's fields, as this form has them: the OID of a loadable key
// (2.23.133.10.1.3), emptyAuth TRUE, the owner's handle (0x40000001) as the
// parent, and the two parts.
constexpr std::uint8_t kLoadableKeyOid[] = {0x67, 0x81, 0x05, 0x0a, 0x01, 0x03};
constexpr std::uint8_t kOwnerParent[] = {0x40, 0x00, 0x00, 0x01};

// `content` with its tag and DER length, after `out`.
void appendField(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> content) {
  out.push_back(tag);
  if (content.size() < 0x80) {
    out.push_back(static_cast<std::uint8_t>(content.size()));
  } else {
    // The long form: the fewest octets that hold the length.
    std::uint8_t octets[sizeof(std::size_t)];
    std::size_t n = 0;
    for (std::size_t size = content.size(); size != 0; size >>= 8)
      octets[n++] = static_cast<std::uint8_t>(size & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    while (n != 0) out.push_back(octets[--n]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

// Read here too, for both modules, on no crypto library: Nettle's DER
// iterator would serve the signing module, but the attestation module loads no
// Nettle, and OpenSSL's ASN.1 reader (which takes BER) would bring OpenSSL
// into the signing module. The form is fixed, so one small reader takes it:
// fields one after the other, each with the tag that the form has there and
// a definite length in the fewest octets. The input is a request's key (an
// attacker's, once the helper is setgid): every length is held to what is
// left of it, and anything else is KeyStoreError.
class DerFields {
 public:
  explicit DerFields(std::span<const std::uint8_t> in) : in_(in) {}

  // The content of the next field, which must have tag `tag`.
  std::span<const std::uint8_t> next(std::uint8_t tag) {
    if (in_.size() < 2 || in_[0] != tag) throw KeyStoreError("not a key file");
    std::size_t length = in_[1];
    std::size_t header = 2;
    if (length & 0x80) {
      // The long form. Refused: 0x80 (an indefinite length, which DER has
      // not), more octets than a size holds, and a leading zero octet or a
      // length below 0x80, which are not the fewest octets.
      const std::size_t octets = length & 0x7f;
      if (octets == 0 || octets > sizeof(std::size_t) || in_.size() - header < octets ||
          in_[header] == 0)
        throw KeyStoreError("not a key file");
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in_[header + i];
      if (length < 0x80) throw KeyStoreError("not a key file");
      header += octets;
    }
    if (in_.size() - header < length) throw KeyStoreError("not a key file");
    const auto content = in_.subspan(header, length);
    in_ = in_.subspan(header + length);
    return content;
  }

  // Nothing may follow the fields read.
  void end() const {
    if (!in_.empty()) throw KeyStoreError("not a key file");
  }

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace

// Written here: Nettle reads DER but writes none, and OpenSSL's encoder
// would bring OpenSSL into the signing module for this one fixed form, a
// SEQUENCE of three constant fields and two OCTET STRINGs (key_file_test
// holds it to OpenSSL's encoding byte for byte).
Bytes writeKeyFile(const KeyParts& parts) {
  // TPM2B_PUBLIC and TPM2B_PRIVATE with their size prefixes, as the key
  // file holds them.
  const Bytes pub = marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal);
  const Bytes priv = marshalled(parts.priv, Tss2_MU_TPM2B_PRIVATE_Marshal);
  if (pub.empty() || priv.empty()) throw KeyStoreError("key parts do not marshal");
  const std::uint8_t boolean[] = {0x01, 0x01, 0xff};  // BOOLEAN TRUE
  Bytes fields;
  appendField(fields, 0x06, kLoadableKeyOid);  // OBJECT IDENTIFIER
  appendField(fields, 0xa0, boolean);          // emptyAuth [0] EXPLICIT
  appendField(fields, 0x02, kOwnerParent);     // INTEGER
  appendField(fields, 0x04, pub);              // OCTET STRING
  appendField(fields, 0x04, priv);
  Bytes der;
  appendField(der, 0x30, fields);  // SEQUENCE
  return der;
}

KeyParts readKeyFile(std::span<const std::uint8_t> data, KeyKind kind) {
  DerFields file(data);
  DerFields fields(file.next(0x30));  // SEQUENCE, and nothing after it
  file.end();
  const auto type = fields.next(0x06);     // OBJECT IDENTIFIER
  DerFields emptyAuth(fields.next(0xa0));  // [0] EXPLICIT
  const auto boolean = emptyAuth.next(0x01);
  emptyAuth.end();
  const auto parent = fields.next(0x02);  // INTEGER
  const auto pub = fields.next(0x04);     // OCTET STRING
  const auto priv = fields.next(0x04);
  fields.end();
  // TRUE in any non-zero octet, as the tpm2 OpenSSL provider writes 0x01.
  if (!std::ranges::equal(type, kLoadableKeyOid) || boolean.size() != 1 || boolean[0] == 0 ||
      !std::ranges::equal(parent, kOwnerParent))
    throw KeyStoreError("not a loadable key with empty authorisation under the owner parent");

  KeyParts parts{unmarshalWhole(pub, Tss2_MU_TPM2B_PUBLIC_Unmarshal, "malformed key file"),
                 unmarshalWhole(priv, Tss2_MU_TPM2B_PRIVATE_Unmarshal, "malformed key file")};
  // A public part that marshals back to its bytes, so that the file is the
  // one that writeKeyFile gives the parts but for TRUE's octet: the TSS
  // unmarshals a TPM2B_PUBLIC by its public area and does not hold it to
  // its size prefix. (A TPM2B_PRIVATE is its size prefix and that many
  // bytes, which marshal back as they were.)
  if (!std::ranges::equal(marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal), pub))
    throw KeyStoreError("malformed key file");
  const TPMT_PUBLIC& area = parts.pub.publicArea;
  if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
      !(area.objectAttributes & TPMA_OBJECT_SIGN_ENCRYPT))
    throw KeyStoreError("not a P-256 signing key");
  const bool restricted = (area.objectAttributes & TPMA_OBJECT_RESTRICTED) != 0;
  if (kind == KeyKind::signing && restricted) throw KeyStoreError("not a device key");
  if (kind == KeyKind::attestation) {
    const TPMT_PUBLIC templ = attestationKeyTemplate().publicArea;
    const auto& scheme = area.parameters.eccDetail.scheme;
    if (area.objectAttributes != templ.objectAttributes || area.nameAlg != templ.nameAlg ||
        scheme.scheme != TPM2_ALG_ECDSA || scheme.details.ecdsa.hashAlg != TPM2_ALG_SHA256)
      throw KeyStoreError("not an attestation key");
  }
  return parts;
}

}  // namespace ostrel
