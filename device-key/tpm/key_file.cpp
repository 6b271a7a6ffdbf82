#include "device-key/tpm/key_file.h"

#include <tss2/tss2_mu.h>

#include <algorithm>
#include <optional>

#include "device-key/p256/der.h"
#include "device-key/p256/signature.h"
#include "device-key/tpm/tpm_templates.h"
#include "device-key/tpm/tss_marshal.h"

namespace ostrel {
namespace {

// The key file's fields, as this form has them: the OID of a loadable key
// (2.23.133.10.1.3), emptyAuth TRUE, the owner's handle (0x40000001) as the
// parent, and the two parts.
constexpr std::uint8_t kLoadableKeyOid[] = {0x67, 0x81, 0x05, 0x0a, 0x01, 0x03};
constexpr std::uint8_t kOwnerParent[] = {0x40, 0x00, 0x00, 0x01};
constexpr int kEmptyAuthTag = ASN1_TYPE_CONSTRUCTED | ASN1_CLASS_CONTEXT_SPECIFIC | 0;

struct Fields {
  bool loadableUnderOwner;
  std::span<const std::uint8_t> pubkey;
  std::span<const std::uint8_t> privkey;
};

std::span<const std::uint8_t> contentOf(const asn1_der_iterator& i) { return {i.data, i.length}; }

// The fields of `data` when it is the DER of a key file of this form's
// fields (the ASN.1 TPMKey without its optional policy and secret) and
// nothing after it. Nettle's DER iterator refuses every length but the
// minimal one, an indefinite length and a tag it does not know; each field
// is then taken only in its one DER form.
std::optional<Fields> fieldsOf(std::span<const std::uint8_t> data) {
  asn1_der_iterator i;
  if (asn1_der_iterator_first(&i, data.size(), data.data()) != ASN1_ITERATOR_CONSTRUCTED ||
      derTag(i) != ASN1_SEQUENCE ||
      asn1_der_decode_constructed_last(&i) != ASN1_ITERATOR_PRIMITIVE ||
      derTag(i) != ASN1_IDENTIFIER)
    return std::nullopt;
  bool known = std::ranges::equal(contentOf(i), kLoadableKeyOid);
  auto next = asn1_der_iterator_next(&i);
  bool emptyAuth = false;
  if (next == ASN1_ITERATOR_CONSTRUCTED && derTag(i) == kEmptyAuthTag) {
    asn1_der_iterator inner;
    if (asn1_der_decode_constructed(&i, &inner) != ASN1_ITERATOR_PRIMITIVE ||
        derTag(inner) != ASN1_BOOLEAN || inner.length != 1 ||
        asn1_der_iterator_next(&inner) != ASN1_ITERATOR_END)
      return std::nullopt;
    emptyAuth = inner.data[0] != 0;
    next = asn1_der_iterator_next(&i);
  }
  if (next != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_INTEGER || i.length == 0 ||
      (i.length > 1 &&
       ((i.data[0] == 0x00 && i.data[1] < 0x80) || (i.data[0] == 0xff && i.data[1] >= 0x80))))
    return std::nullopt;  // not a minimal INTEGER
  known = known && emptyAuth && std::ranges::equal(contentOf(i), kOwnerParent);
  if (asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_OCTETSTRING)
    return std::nullopt;
  const auto pubkey = contentOf(i);
  if (asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_OCTETSTRING)
    return std::nullopt;
  const auto privkey = contentOf(i);
  if (asn1_der_iterator_next(&i) != ASN1_ITERATOR_END) return std::nullopt;
  return Fields{.loadableUnderOwner = known, .pubkey = pubkey, .privkey = privkey};
}

}  // namespace

Bytes publicPoint(const TPMT_PUBLIC& area) {
  const auto& point = area.unique.ecc;
  return x963Point({point.x.buffer, point.x.size}, {point.y.buffer, point.y.size});
}

namespace {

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
  constexpr std::uint8_t kTrue[] = {0x01, 0x01, 0xff};  // BOOLEAN TRUE
  Bytes fields;
  appendField(fields, 0x06, kLoadableKeyOid);  // OBJECT IDENTIFIER
  appendField(fields, 0xa0, kTrue);            // emptyAuth [0] EXPLICIT
  appendField(fields, 0x02, kOwnerParent);     // INTEGER
  appendField(fields, 0x04, pub);              // OCTET STRING
  appendField(fields, 0x04, priv);
  Bytes der;
  appendField(der, 0x30, fields);  // SEQUENCE
  return der;
}

KeyParts readKeyFile(std::span<const std::uint8_t> data, KeyKind kind) {
  const auto file = fieldsOf(data);
  if (!file) throw KeyStoreError("not a key file");
  if (!file->loadableUnderOwner)
    throw KeyStoreError("not a loadable key with empty authorisation under the owner parent");

  KeyParts parts{
      unmarshalWhole(file->pubkey, Tss2_MU_TPM2B_PUBLIC_Unmarshal, "malformed key file"),
      unmarshalWhole(file->privkey, Tss2_MU_TPM2B_PRIVATE_Unmarshal, "malformed key file")};
  // The TSS unmarshals a TPM2B_PUBLIC by its public area and does not hold
  // it to its size prefix: the part must be what it marshals back to.
  if (!std::ranges::equal(marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal), file->pubkey))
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
