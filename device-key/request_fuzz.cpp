// Fuzz target: the whole request path, from the bytes on standard input to
// the bytes written back, on the fake key store. Every outcome must be one
// of the two the helper has: a compact JSON object with only the members an
// action sets, on standard output, with status 0; or the error line alone on
// standard error, with status 1.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device-key/base64.h"
#include "device-key/fake_key_store.h"
#include "device-key/frame.h"

namespace {

int memfd() {
  const int fd = ::memfd_create("request_fuzz", 0);
  if (fd < 0) std::abort();
  return fd;
}

void reset(int fd) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
}

std::string contents(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return ostrel::readToEnd(fd, 1 << 20).kept;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether `out` is one of the answers that the actions give: one compact
// object, its members those of one action's answer in that order, each
// Base64 but "secure", "endorsementChain", an array of Base64, and
// "manufacturer", the fake's maker as text.
void checkAnswer(const std::string& out) {
  const auto answer = nlohmann::ordered_json::parse(out);
  check(answer.is_object() && answer.dump() == out);
  std::vector<std::string> names;
  for (const auto& [name, value] : answer.items()) {
    names.push_back(name);
    if (name == "secure") {
      check(value.is_boolean());
    } else if (name == "manufacturer") {
      check(value == "IBM");
    } else if (name == "endorsementChain") {
      check(value.is_array() && !value.empty());
      for (const auto& certificate : value)
        check(certificate.is_string() &&
              ostrel::decodeBase64(certificate.get<std::string>()).has_value());
    } else {
      check(value.is_string() && ostrel::decodeBase64(value.get<std::string>()).has_value());
    }
  }
  using Names = std::vector<std::string>;
  static const Names shapes[] = {
      {"secure"},
      {"secure", "key", "publicKey"},
      {"publicKey", "signature"},
      {"secure", "attestationKey", "attestationPublic", "endorsementKey", "manufacturer"},
      {"secure", "attestationKey", "attestationPublic", "endorsementKey", "endorsementCertificate",
       "manufacturer"},
      {"secure", "attestationKey", "attestationPublic", "endorsementKey", "endorsementChain",
       "manufacturer"},
      {"secure", "attestationKey", "attestationPublic", "endorsementKey", "endorsementCertificate",
       "endorsementChain", "manufacturer"},
      {"credential"},
      {"attestation", "signature", "keyPublic", "publicKey"},
  };
  check(std::find(std::begin(shapes), std::end(shapes), names) != std::end(shapes));
  if (answer.contains("secure")) check(answer["secure"] == (names.size() > 1));
  if (answer.contains("publicKey")) check(answer["publicKey"].get<std::string>().size() == 88);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int in = memfd(), out = memfd(), err = memfd();
  reset(in);
  reset(out);
  reset(err);
  ostrel::writeAll(in, {reinterpret_cast<const char*>(data), size});
  ::lseek(in, 0, SEEK_SET);

  ostrel::FakeKeyStore store;
  store.available = size % 7 != 0;  // sometimes a machine without secure hardware
  // Sometimes hardware that keeps its certificate and the chain of it.
  if (size % 3 == 0) store.endorsementCertificate = ostrel::Bytes{0x30, 0x00};
  if (size % 5 == 0) store.endorsementChain = {{0x30, 0x00}, {0x30, 0x01, 0x00}};
  // A fuzzer has no group to give up: the proof that serve() takes, once.
  static const ostrel::GroupGivenUp groupGone = ostrel::PrivilegedGroup::setAside().giveUp();
  const int status = ostrel::serve(in, out, err, store, groupGone);
  const std::string written = contents(out), error = contents(err);
  if (status == 0) {
    check(error.empty());
    checkAnswer(written);
  } else {
    check(status == 1 && written.empty() && error == ostrel::kErrorLine);
  }
  return 0;
}
