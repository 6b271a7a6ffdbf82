// The one line that the helper writes, on standard error, on every failure:
// what a host shows, and what the check command knows the helper by.
#pragma once

#include <string_view>

namespace ostrel {

inline constexpr std::string_view kErrorLine =
    "Nie uda\u0142o si\u0119 u\u017cy\u0107 klucza urz\u0105dzenia.\n";

}  // namespace ostrel
