#include "check/makers_service.h"

#include <initializer_list>

#include "device-key/base64.h"
#include "device-key/modules/inspection.h"
#include "device-key/p256/signature.h"

namespace ostrel::check {
namespace {

// SHA-256 of `parts`, one after the other.
Bytes sha256Of(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes message;
  for (const auto part : parts) message.insert(message.end(), part.begin(), part.end());
  return sha256(message);
}

Bytes bigEndian(std::uint32_t value, std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[size - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const std::uint8_t byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
  }
  return out;
}

// Base64 with the URL-safe alphabet, its padding URL-escaped.
std::string intelPath(std::span<const std::uint8_t> digest) {
  std::string out;
  for (const char c : encodeBase64(digest)) {
    if (c == '+')
      out += '-';
    else if (c == '/')
      out += '_';
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::optional<MakersService> makersService(const std::string& manufacturer,
                                           std::span<const std::uint8_t> endorsementKey) {
  const auto ek = endorsementKeyFields(endorsementKey);
  if (!ek) return std::nullopt;
  if (manufacturer == "INTC") {
    if (ek->rsa && ek->exponent != 65537) return std::nullopt;
    const Bytes digest =
        ek->rsa ? sha256Of({ek->modulus, bigEndian(65537, 3)}) : sha256Of({ek->x, ek->y});
    return MakersService{
        .name = "Intel's EK certificate service",
        .addresses = {"https://ekop.intel.com/ekcertservice/" + intelPath(digest)}};
  }
  if (manufacturer == "AMD") {
    const Bytes digest =
        ek->rsa ? sha256Of({Bytes{0, 0, 0x22, 0x22}, bigEndian(ek->exponent, 4), ek->modulus})
                : sha256Of({Bytes{0, 0, 0x44, 0x44}, ek->x, ek->y});
    const std::string base = "https://ftpm.amd.com/pki/aia/";
    const std::span<const std::uint8_t> half(digest.data(), 16), quarter(digest.data(), 8);
    return MakersService{
        .name = "AMD's fTPM certificate service",
        .addresses = {base + hex(half, false), base + hex(half, true), base + hex(quarter, false)}};
  }
  return std::nullopt;
}

}  // namespace ostrel::check
