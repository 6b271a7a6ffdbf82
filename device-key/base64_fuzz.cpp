// Fuzz target: Base64 decoding agrees with a plain statement of its rules,
// and every decoded text encodes back to itself.
#include <cstdlib>
#include <string_view>
#include <vector>

#include "device-key/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Valid: a multiple of four characters of the alphabet, of which at most the
// last two are "=", and the bits that the padding leaves unused are zero.
bool valid(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);
  if (digits.find_first_not_of(kAlphabet) != std::string_view::npos) return false;
  if (padding == 0) return true;
  const std::size_t last = kAlphabet.find(digits.back());
  return padding == 1 ? (last & 3) == 0 : (last & 15) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = ostrel::decodeBase64(text);
  if (decoded.has_value() != valid(text)) std::abort();
  if (decoded && ostrel::encodeBase64(*decoded) != text) std::abort();
  if (ostrel::decodeBase64(ostrel::encodeBase64({data, size})) !=
      std::vector<std::uint8_t>(data, data + size))
    std::abort();
  return 0;
}
