// Failures that the device-key helper raises itself. Failures of the key
// store are KeyStoreError (key_store.h).
#pragma once

#include <exception>
#include <stdexcept>

namespace ostrel {

// The one error the helper raises of its own accord: input or a request that
// it refuses (oversized input, an unknown action, a missing member, text that
// is not Base64). It carries no detail; the cause is never reported.
class RequestRefused final : public std::exception {
 public:
  const char* what() const noexcept override { return "request refused"; }
};

// A request text that does not decode into a Request.
class DecodingError final : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ostrel
