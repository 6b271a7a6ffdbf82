// The key file's reader and writer, without a TPM: the reader takes the DER
// that the writer and other tools write, and nothing but the one DER form,
// where OpenSSL's ASN.1 reader (which the writer's form is) takes BER too.
#include "device-key/modules/tpm/key_file.h"

#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <algorithm>
#include <functional>

#include "device-key/modules/tpm/tpm_templates.h"
#include "device-key/modules/tpm/tss_marshal.h"
#include "testing/key_file_asn1.h"

namespace ostrel {
namespace {

// A device key's parts as Create answers them: the template with a point,
// and a private part of some bytes (the reader does not look inside).
KeyParts deviceKeyParts() {
  KeyParts parts{signingKeyTemplate(), {}};
  auto& point = parts.pub.publicArea.unique.ecc;
  point.x.size = point.y.size = 32;
  for (std::uint8_t i = 0; i < 32; ++i) point.x.buffer[i] = point.y.buffer[i] = i;
  parts.priv.size = 126;
  for (std::uint16_t i = 0; i < parts.priv.size; ++i)
    parts.priv.buffer[i] = static_cast<std::uint8_t>(i);
  return parts;
}

// Whether OpenSSL's reader takes `der` whole.
bool opensslTakes(const Bytes& der) {
  const unsigned char* p = der.data();
  TPM_KEY_FILE* file = d2i_TPM_KEY_FILE(nullptr, &p, static_cast<long>(der.size()));
  const bool whole = file && p == der.data() + der.size();
  TPM_KEY_FILE_free(file);
  return whole;
}

// `der` with the bytes at [at, at + count) replaced by `with`, and the
// outer SEQUENCE's length (the octet after 30 81) changed to match.
Bytes spliced(Bytes der, std::size_t at, std::size_t count, const Bytes& with) {
  der.erase(der.begin() + static_cast<long>(at), der.begin() + static_cast<long>(at + count));
  der.insert(der.begin() + static_cast<long>(at), with.begin(), with.end());
  der[2] = static_cast<std::uint8_t>(der.size() - 3);
  return der;
}

TEST(KeyFile, ReadsWhatItWritesAndWhatOpenSslReads) {
  const KeyParts parts = deviceKeyParts();
  const Bytes der = writeKeyFile(parts);
  // SEQUENCE (one length octet, as a device key's has), the OID, emptyAuth
  // [0] TRUE, the parent, the public part's OCTET STRING and its TPM2B's
  // size: the layout that the cases below change.
  ASSERT_EQ(Bytes(der.begin(), der.begin() + 2), (Bytes{0x30, 0x81}));
  ASSERT_EQ(Bytes(der.begin() + 3, der.begin() + 26),
            (Bytes{0x06, 0x06, 0x67, 0x81, 0x05, 0x0a, 0x01, 0x03, 0xa0, 0x03, 0x01, 0x01,
                   0xff, 0x02, 0x04, 0x40, 0x00, 0x00, 0x01, 0x04, 0x5a, 0x00, 0x58}));
  const KeyParts read = readKeyFile(der);
  EXPECT_EQ(writeKeyFile(read), der);
  EXPECT_TRUE(opensslTakes(der));

  const struct {
    const char* name;
    Bytes der;
    bool openssl;  // what OpenSSL's BER reader says
  } refused[] = {
      {"nothing", Bytes{}, false},
      {"cut short", Bytes(der.begin(), der.end() - 1), false},
      {"a byte after it",
       [&] {
         Bytes d = der;
         d.push_back(0);
         return d;
       }(),
       false},
      {"the outer length in two octets",
       [&] {
         Bytes d = der;
         d[1] = 0x82;
         d.insert(d.begin() + 2, 0x00);
         return d;
       }(),
       true},
      {"an indefinite outer length",
       [&] {
         Bytes d = der;
         d.erase(d.begin() + 1, d.begin() + 3);
         d.insert(d.begin() + 1, 0x80);
         d.push_back(0);
         d.push_back(0);
         return d;
       }(),
       true},
      {"a parent INTEGER with a needless zero",
       spliced(der, 16, 6, {0x02, 0x05, 0x00, 0x40, 0x00, 0x00, 0x01}), false},
      {"another parent", spliced(der, 16, 6, {0x02, 0x04, 0x40, 0x00, 0x00, 0x0b}), true},
      {"emptyAuth FALSE", spliced(der, 11, 5, {0xa0, 0x03, 0x01, 0x01, 0x00}), true},
      {"no emptyAuth", spliced(der, 11, 5, {}), true},
      {"another OID (an importable key)",
       spliced(der, 3, 8, {0x06, 0x06, 0x67, 0x81, 0x05, 0x0a, 0x01, 0x04}), true},
      {"a field after the private part", spliced(der, der.size(), 0, {0x05, 0x00}), false},
      {"a policy, [1]", spliced(der, 16, 0, {0xa1, 0x02, 0x30, 0x00}), false},
      {"a secret, [2]", spliced(der, 16, 0, {0xa2, 0x02, 0x04, 0x00}), false},
      {"a public part whose size prefix is not its size",
       [&] {
         Bytes d = der;
         d[25] -= 1;  // 04 5a, then the TPM2B_PUBLIC's two size octets
         return d;
       }(),
       true},
      {"emptyAuth as an INTEGER", spliced(der, 11, 5, {0xa0, 0x03, 0x02, 0x01, 0x01}), false},
      {"a negative parent", spliced(der, 16, 6, {0x02, 0x04, 0xbf, 0xff, 0xff, 0xff}), true},
      {"the parent before emptyAuth",
       spliced(der, 11, 11, {0x02, 0x04, 0x40, 0x00, 0x00, 0x01, 0xa0, 0x03, 0x01, 0x01, 0xff}),
       false},
      {"emptyAuth IMPLICIT", spliced(der, 11, 5, {0x80, 0x01, 0xff}), false},
      {"emptyAuth's BOOLEAN in two octets",
       spliced(der, 11, 5, {0xa0, 0x04, 0x01, 0x02, 0xff, 0xff}), false},
      {"emptyAuth's BOOLEAN empty", spliced(der, 11, 5, {0xa0, 0x02, 0x01, 0x00}), false},
      {"a field after emptyAuth's BOOLEAN",
       spliced(der, 11, 5, {0xa0, 0x05, 0x01, 0x01, 0xff, 0x05, 0x00}), false},
      // The public part's length (0x5a) and the private part's (0x80) in
      // more octets than the fewest.
      {"a short length in the long form", spliced(der, 22, 2, {0x04, 0x81, 0x5a}), true},
      {"a length with a leading zero octet", spliced(der, 114, 3, {0x04, 0x82, 0x00, 0x80}), true},
      {"a field's length past the SEQUENCE's end",
       [&] {
         Bytes d(der.begin(), der.begin() + 40);  // the public part's 04 5a, then 16 of its bytes
         d[2] = 37;
         return d;
       }(),
       false},
      // The outer length in nine octets, whose last eight would be the
      // length itself, and in eight that no input holds.
      {"a length in more octets than a size holds",
       [&] {
         Bytes d = der;
         d[1] = 0x89;
         d.insert(d.begin() + 2, {0x01, 0, 0, 0, 0, 0, 0, 0});
         return d;
       }(),
       false},
      {"a length past any input",
       [&] {
         Bytes d = der;
         d[1] = 0x88;
         d[2] = 0xff;
         d.insert(d.begin() + 2, 7, 0xff);
         return d;
       }(),
       false},
  };
  // Nor any part of it, though the rest lies after what it is given.
  for (std::size_t size = 0; size < der.size(); ++size)
    EXPECT_THROW(readKeyFile(std::span(der).first(size)), KeyStoreError) << size;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(readKeyFile(c.der), KeyStoreError);
    if (!c.der.empty()) {
      EXPECT_EQ(opensslTakes(c.der), c.openssl);
    }
  }

  // A TRUE of another octet than 0xff is BER, which the tpm2 OpenSSL
  // provider writes: both readers take it, and only that.
  for (const std::uint8_t octet : {0x01, 0x7f, 0x80, 0xfe}) {
    const Bytes loose = spliced(der, 11, 5, {0xa0, 0x03, 0x01, 0x01, octet});
    EXPECT_EQ(writeKeyFile(readKeyFile(loose)), der) << int{octet};
    EXPECT_TRUE(opensslTakes(loose));
    Bytes longer = loose;  // and its outer length in two octets
    longer[1] = 0x82;
    longer.insert(longer.begin() + 2, 0x00);
    EXPECT_THROW(readKeyFile(longer), KeyStoreError) << int{octet};
  }
}

// The key file as OpenSSL's ASN.1 encoder writes it, from the same fields.
Bytes opensslKeyFile(const KeyParts& parts) {
  TPM_KEY_FILE* file = TPM_KEY_FILE_new();
  const Bytes pub = marshalled(parts.pub, Tss2_MU_TPM2B_PUBLIC_Marshal);
  const Bytes priv = marshalled(parts.priv, Tss2_MU_TPM2B_PRIVATE_Marshal);
  ASN1_OBJECT_free(file->type);
  file->type = OBJ_txt2obj("2.23.133.10.1.3", 1);
  file->emptyAuth = 0xff;
  EXPECT_TRUE(ASN1_INTEGER_set_uint64(file->parent, TPM2_RH_OWNER));
  EXPECT_TRUE(ASN1_OCTET_STRING_set(file->pubkey, pub.data(), static_cast<int>(pub.size())));
  EXPECT_TRUE(ASN1_OCTET_STRING_set(file->privkey, priv.data(), static_cast<int>(priv.size())));
  unsigned char* der = nullptr;
  const int length = i2d_TPM_KEY_FILE(file, &der);
  Bytes out(der, der + std::max(length, 0));
  OPENSSL_free(der);
  TPM_KEY_FILE_free(file);
  return out;
}

TEST(KeyFile, IsWrittenAsOpenSslWritesIt) {
  // Private parts on either side of each length form's bounds: the
  // fields' and the SEQUENCE's lengths in one, two and three octets.
  constexpr std::size_t kMost = sizeof(TPM2B_PRIVATE::buffer);
  for (const std::size_t size : std::initializer_list<std::size_t>{
           0, 1, 30, 90, 124, 125, 126, 127, 128, 200, 253, 254, 255, 256, kMost}) {
    SCOPED_TRACE(size);
    KeyParts parts = deviceKeyParts();
    parts.priv.size = static_cast<std::uint16_t>(size);
    const Bytes der = writeKeyFile(parts);
    EXPECT_EQ(der, opensslKeyFile(parts));
    EXPECT_EQ(writeKeyFile(readKeyFile(der)), der);
  }
}

TEST(KeyFile, ReadsOnlyThePartsOfTheKindAskedFor) {
  KeyParts parts = deviceKeyParts();
  EXPECT_THROW(readKeyFile(writeKeyFile(parts), KeyKind::attestation), KeyStoreError);
  parts.pub.publicArea.objectAttributes |= TPMA_OBJECT_RESTRICTED;
  EXPECT_THROW(readKeyFile(writeKeyFile(parts)), KeyStoreError);
  KeyParts rsa = deviceKeyParts();
  rsa.pub.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P384;
  EXPECT_THROW(readKeyFile(writeKeyFile(rsa)), KeyStoreError);
}
}  // namespace
}  // namespace ostrel
