#include "check/endorsement.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "device-key/actions.h"
#include "device-key/modules/inspection.h"

namespace ostrel::check {
namespace {

// The longest path from an EK certificate to the set's root that ends it,
// in CA certificates between the two: the verifier's figure
// (MAX_INTERMEDIATES of node/certificates.cjs), which CMake reads from
// there.
constexpr int kMaxIntermediates = OSTREL_MAX_INTERMEDIATES;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using GeneralNames = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
struct StackFree {  // the stack alone: its certificates are owned elsewhere
  void operator()(STACK_OF(X509) * stack) const { sk_X509_free(stack); }
};

// A name on one line as OpenSSL prints names (RFC 2253, control characters
// escaped); empty where it cannot be printed.
std::string nameText(const X509_NAME* name) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "";
  char* text = nullptr;
  const long size = BIO_get_mem_data(out.get(), &text);
  return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : "";
}

// `der` as one whole certificate, with nothing after it; none otherwise.
X509Ptr wholeCertificate(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!certificate || p != der.data() + der.size()) return nullptr;
  return certificate;
}

// `text` with each control character (C0 and DEL) as '?': what a TPM's
// certificate says goes to a person's terminal.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// An attribute's value as UTF-8 text.
std::string attributeText(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) return "";
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return printable(std::move(text));
}

bool outsideTheSet(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> vendorId(const std::string& attribute) {
  constexpr std::string_view prefix = "id:";
  if (attribute.size() != prefix.size() + 8 || !attribute.starts_with(prefix)) return std::nullopt;
  // Hex digits alone: an unsigned from_chars takes no sign, prefix or space.
  std::uint32_t id = 0;
  const char* end = attribute.data() + attribute.size();
  const auto [stop, error] = std::from_chars(attribute.data() + prefix.size(), end, id, 16);
  if (error != std::errc{} || stop != end) return std::nullopt;
  // Its text is four characters at most; more is the ID in hex again.
  const std::string text = manufacturerText(id);
  return text.size() <= 4 ? text : attribute;
}

MakersSet MakersSet::read(const std::string& folder) {
  MakersSet set;
  const auto known = [&](const X509* certificate) {
    for (const auto* part : {&set.roots_, &set.intermediates_})
      for (const X509Ptr& c : *part)
        if (X509_cmp(c.get(), certificate) == 0) return true;
    return false;
  };
  for (auto [name, part] :
       {std::pair{"roots", &set.roots_}, {"intermediates", &set.intermediates_}}) {
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(std::filesystem::path(folder) / name, error), end;
         !error && it != end; it.increment(error))
      if (it->path().extension() == ".pem") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const Bio in(BIO_new_file(file.c_str(), "r"));
      if (!in) continue;
      // PEM_read_bio_X509 passes over the text before each block.
      while (X509Ptr certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)})
        if (!known(certificate.get())) part->push_back(std::move(certificate));
    }
  }
  // The end of each file, and any file that was not PEM, left its error.
  ERR_clear_error();
  return set;
}

std::optional<TpmName> tpmName(const X509* certificate) {
  const GeneralNames names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return std::nullopt;
  TpmName name;
  bool named = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* general = sk_GENERAL_NAME_value(names.get(), i);
    if (general->type != GEN_DIRNAME) continue;
    const X509_NAME* attributes = general->d.directoryName;
    for (int j = 0; j < X509_NAME_entry_count(attributes); ++j) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(attributes, j);
      char oid[32] = {};
      if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1) <= 0) continue;
      const std::string value = attributeText(X509_NAME_ENTRY_get_data(entry));
      const std::string_view which = oid;
      if (which == "2.23.133.2.1") {
        name.manufacturer = vendorId(value).value_or(value);
      } else if (which == "2.23.133.2.2") {
        name.model = value;
      } else if (which == "2.23.133.2.3") {
        name.version = value.starts_with("id:") ? value.substr(3) : value;
      } else {
        continue;
      }
      named = true;
    }
  }
  if (!named) return std::nullopt;
  return name;
}

ChainReach reach(X509* certificate, std::span<const X509Ptr> chain, const MakersSet& makers) {
  const Store store(X509_STORE_new());
  const std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  const StoreCtx ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx)
    return {.kind = ChainReach::Kind::failed, .reason = "out of memory"};
  for (const X509Ptr& root : makers.roots()) X509_STORE_add_cert(store.get(), root.get());
  for (const X509Ptr& issuer : makers.intermediates()) sk_X509_push(untrusted.get(), issuer.get());
  for (const X509Ptr& issuer : chain) sk_X509_push(untrusted.get(), issuer.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certificate, untrusted.get()) != 1)
    return {.kind = ChainReach::Kind::failed, .reason = "out of memory"};
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // - Every root of the set ends a path, self-signed or not: some makers'
  //   roots are issued by a third party's root that is not in it. Its
  //   intermediates only lead there, as the TPM's own chain does.
  // - No time is checked: the makers' CAs expire while their TPMs are in
  //   use, and EK certificates carry odd dates. Whether a time matters is
  //   the server's rule.
  // - No purpose is asked: an EK certificate's (2.23.133.8.1) is none of
  //   OpenSSL's, and what a server requires of the EK certificate itself is
  //   the verifier's. Every issuer on the path must still be a CA, with
  //   keyCertSign where it has a key usage, as X509_verify_cert requires.
  // - The EK certificate's subject alternative name is critical (its
  //   subject is empty) and holds a directoryName of the TCG's attributes:
  //   an extension that OpenSSL knows, so it is no unhandled critical
  //   extension. One that OpenSSL does not know stays a failure
  //   (X509_V_FLAG_IGNORE_CRITICAL is not set): no one here can say what
  //   it restricts.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_depth(param, kMaxIntermediates);
  const int verified = X509_verify_cert(ctx.get());
  const int error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
  X509* top =
      path && sk_X509_num(path) > 0 ? sk_X509_value(path, sk_X509_num(path) - 1) : certificate;
  if (verified == 1)
    return {.kind = ChainReach::Kind::reached, .name = nameText(X509_get_subject_name(top))};
  const std::string reason = X509_verify_cert_error_string(error);
  // Where the path stops for want of a certificate of the set: at a root
  // that is not in it, or at the issuer of the last certificate at hand.
  if (outsideTheSet(error))
    return {.kind = ChainReach::Kind::outside,
            .name = nameText(X509_self_signed(top, 0) == 1 ? X509_get_subject_name(top)
                                                           : X509_get_issuer_name(top)),
            .reason = reason};
  X509* failed = X509_STORE_CTX_get_current_cert(ctx.get());
  return {.kind = ChainReach::Kind::failed,
          .name = failed ? nameText(X509_get_subject_name(failed)) : "",
          .reason = reason};
}

std::optional<Attestation> attest(std::span<const std::uint8_t> endorsementKey,
                                  const std::optional<Bytes>& certificate,
                                  std::span<const Bytes> chain, const std::string& makers) {
  const auto ek = endorsementKeyFields(endorsementKey);
  if (!ek) return std::nullopt;
  Attestation attestation{.endorsementKey = ek->rsa ? "RSA 2048" : "ECC P-256",
                          .chainCertificates = chain.size()};
  std::vector<X509Ptr> issuers;
  for (const Bytes& der : chain) {
    X509Ptr issuer = wholeCertificate(der);
    if (!issuer) return std::nullopt;
    issuers.push_back(std::move(issuer));
  }
  if (!certificate) return attestation;
  const X509Ptr leaf = wholeCertificate(*certificate);
  if (!leaf) return std::nullopt;
  if (!certifiesEndorsementKey(*certificate, endorsementKey)) return std::nullopt;
  const MakersSet set = MakersSet::read(makers);
  attestation.certificate = EndorsementCertificate{
      .issuer = nameText(X509_get_issuer_name(leaf.get())),
      .tpm = tpmName(leaf.get()),
      .makers = makers,
      .makersCertificates = set.size(),
      .reach = reach(leaf.get(), issuers, set),
  };
  return attestation;
}

}  // namespace ostrel::check
