// A test on the tests' main software TPM that may give the owner hierarchy
// an authorisation and put keys at the persistent storage key's handle:
// each test leaves the TPM as it found it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testing/tpm_test_support.h"

namespace ostrel {

class MainTpmTest : public ::testing::Test {
 protected:
  const std::string kTpm = OSTREL_TEST_TPM_TCTI;

  void TearDown() override {
    if (!ownerAuth.empty()) changeOwnerAuth(kTpm, ownerAuth, "");
    removePersistentKey(kTpm);
    flushTransientObjects(kTpm);
  }

  // Changes the owner hierarchy's authorisation to `auth`.
  void setOwnerAuth(const std::string& auth) {
    changeOwnerAuth(kTpm, ownerAuth, auth);
    ownerAuth = auth;
  }

  std::string ownerAuth;  // the owner hierarchy's authorisation now
};

}  // namespace ostrel
