// The sizes of a P-256 point's encodings, for both P-256 libraries.
#pragma once

#include <cstddef>

namespace ostrel {

inline constexpr std::size_t kCoordinateSize = 32;
inline constexpr std::size_t kX963Size = 1 + 2 * kCoordinateSize;  // 0x04, X, Y

}  // namespace ostrel
