// Base64 in the standard alphabet of RFC 4648 with "=" padding.
//
// Written here because no library decodes with exactly these rules: every
// character counts (no white space, line breaks or URL-safe characters are
// skipped), "=" stands only as the final padding of a text whose length is a
// multiple of four, and the unused bits before the padding must be zero, so
// each byte string has exactly one text. Unpadded text is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One line, padded, at any length.
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// The bytes that `text` encodes, or nothing when it is not valid Base64.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace ostrel
