// Nettle's DER iterator, read without undefined behaviour: it keeps a tag's
// class and form in its enum asn1_type field, whose enumerators do not
// cover them (a context-specific tag, [0], is 0x5000), so the field is read
// as the integer it holds.
#pragma once

#include <nettle/asn1.h>

#include <cstring>
#include <type_traits>

namespace ostrel {

// The tag of the iterator's object: ASN1_* with the class and constructed
// bits, as a plain integer.
inline int derTag(const asn1_der_iterator& i) {
  std::underlying_type_t<asn1_type> tag;
  std::memcpy(&tag, &i.type, sizeof tag);
  return static_cast<int>(tag);
}

}  // namespace ostrel
