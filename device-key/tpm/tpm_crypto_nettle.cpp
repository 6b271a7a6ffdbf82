// The TPM code's crypto over Nettle (tpm_crypto.h).
#include <nettle/asn1.h>
#include <nettle/sha2.h>

#include "device-key/p256/der.h"
#include "device-key/tpm/tpm_crypto.h"

namespace ostrel {

Bytes tpmDigest(TPMI_ALG_HASH alg, std::span<const std::uint8_t> data) {
  Bytes out;
  // Nettle's three hashes share one shape of init, update and digest, so only the context type,
  // functions and size differ. An algorithm that matches no branch leaves `out` empty.
  const auto digest = [&](auto& context, auto init, auto update, auto finish, std::size_t size) {
    init(&context);
    update(&context, data.size(), data.data());
    // Must come before `finish`, which writes `size` bytes into the buffer.
    out.resize(size);
    finish(&context, size, out.data());
  };
  if (alg == TPM2_ALG_SHA256) {
    sha256_ctx c;
    digest(c, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE);
  } else if (alg == TPM2_ALG_SHA384) {
    sha384_ctx c;
    digest(c, sha384_init, sha384_update, sha384_digest, SHA384_DIGEST_SIZE);
  } else if (alg == TPM2_ALG_SHA512) {
    sha512_ctx c;
    digest(c, sha512_init, sha512_update, sha512_digest, SHA512_DIGEST_SIZE);
  }
  return out;
}

namespace {

constexpr int kEmptyAuthTag = ASN1_TYPE_CONSTRUCTED | ASN1_CLASS_CONTEXT_SPECIFIC | 0;

// Copies the octets, so the fields do not depend on `data` staying alive.
Bytes contentOf(const asn1_der_iterator& i) { return Bytes(i.data, i.data + i.length); }

}  // namespace

// Nettle's DER iterator refuses every length but the minimal one, an
// indefinite length and a tag it does not know.
std::optional<KeyFileFields> keyFileFields(std::span<const std::uint8_t> data) {
  asn1_der_iterator i;
  // The order matters, as each call moves the iterator that the next test reads. The `_last`
  // variant enters the SEQUENCE and refuses bytes after it.
  if (asn1_der_iterator_first(&i, data.size(), data.data()) != ASN1_ITERATOR_CONSTRUCTED ||
      derTag(i) != ASN1_SEQUENCE ||
      asn1_der_decode_constructed_last(&i) != ASN1_ITERATOR_PRIMITIVE ||
      derTag(i) != ASN1_IDENTIFIER)
    return std::nullopt;
  KeyFileFields fields{
      .type = contentOf(i), .emptyAuth = std::nullopt, .parent = {}, .pubkey = {}, .privkey = {}};
  // Kept in a variable because the [0] element is optional: without it, this step already stands
  // on the INTEGER.
  auto next = asn1_der_iterator_next(&i);
  if (next == ASN1_ITERATOR_CONSTRUCTED && derTag(i) == kEmptyAuthTag) {
    asn1_der_iterator inner;
    // The wrapper must hold one BOOLEAN of one octet and nothing more; the length is tested before
    // that octet is read.
    if (asn1_der_decode_constructed(&i, &inner) != ASN1_ITERATOR_PRIMITIVE ||
        derTag(inner) != ASN1_BOOLEAN || inner.length != 1 ||
        asn1_der_iterator_next(&inner) != ASN1_ITERATOR_END)
      return std::nullopt;
    fields.emptyAuth = inner.data[0];
    next = asn1_der_iterator_next(&i);
  }
  // Any other element ahead of the INTEGER ends the parse here.
  if (next != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_INTEGER) return std::nullopt;
  fields.parent = contentOf(i);
  // Fills the public part first, then the private part, in the order they stand in the file.
  for (Bytes* part : {&fields.pubkey, &fields.privkey}) {
    if (asn1_der_iterator_next(&i) != ASN1_ITERATOR_PRIMITIVE || derTag(i) != ASN1_OCTETSTRING)
      return std::nullopt;
    *part = contentOf(i);
  }
  // A further element after the private part makes the whole file unreadable.
  if (asn1_der_iterator_next(&i) != ASN1_ITERATOR_END) return std::nullopt;
  return fields;
}

}  // namespace ostrel
