// The failures that the program raises itself, besides the key store's
// (KeyStoreError, key_store.h). Each ends in the frame's one handler with
// the error line; none carries a cause that is ever reported.
#pragma once

#include <exception>
#include <stdexcept>

namespace ostrel {

// A refusal of the helper's own rules: input over the limit, an unknown
// action, a missing member, text that is not Base64.
class RequestRefused final : public std::exception {
 public:
  const char* what() const noexcept override { return "request refused"; }
};

// A JSON value that does not decode into a Request: not an object, no
// string action, a key or message of another type than string or null. (A
// text that is not JSON fails in the JSON reader itself, with its own
// error.)
class DecodingError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrel
