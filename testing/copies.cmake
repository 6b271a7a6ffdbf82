# The copies of the programs that only the tests run, each wired to a TPM
# connection of the tests (services.cmake), and ostrel_copies, whose
# definitions tell a test where each is: OSTREL_DEVICE_KEY_<COPY> and
# OSTREL_CHECK_<COPY>.
add_library(ostrel_copies INTERFACE)

# The helper on the system's TPM, with the module in the build tree (what
# scripts/demo.sh and scripts/bench.sh run); one that finds no TPM, as on a
# machine without one; one whose module path names nothing, as a broken
# installation, on the system's TPM and on a machine without one.
ostrel_device_key(ostrel-device-key "${OSTREL_TPM_TCTI}")
ostrel_device_key(ostrel-device-key-no-tpm "device:/nonexistent/tpmrm0")
ostrel_device_key(ostrel-device-key-no-module "${OSTREL_TPM_TCTI}" "/nonexistent/ostrel-device-key-attestation.so")
ostrel_device_key(ostrel-device-key-no-tpm-no-module "device:/nonexistent/tpmrm0"
  "/nonexistent/ostrel-device-key-attestation.so")
# The check command on a stub helper that its test writes in place, on no
# TPM: the helper's answers out of the protocol.
set(stub_helper "${CMAKE_CURRENT_BINARY_DIR}/stub-helper")
ostrel_device_key_check(ostrel-device-key-check-stub "${stub_helper}" "device:/nonexistent/tpmrm0")
target_compile_definitions(ostrel_copies INTERFACE
  OSTREL_DEVICE_KEY_NO_TPM="$<TARGET_FILE:ostrel-device-key-no-tpm>"
  OSTREL_DEVICE_KEY_NO_TPM_NO_MODULE="$<TARGET_FILE:ostrel-device-key-no-tpm-no-module>"
  OSTREL_CHECK_STUB="$<TARGET_FILE:ostrel-device-key-check-stub>"
  OSTREL_CHECK_STUB_HELPER="${stub_helper}")

if(NOT ostrel_service_tests)
  return()
endif()

# The helper on the software TPMs: the main one, the second one, the one
# never started up, the one put in lockout, the one that keeps its EK
# certificate's chain, one that the surroundings test starts and stops
# itself, one that never answers (a socket that takes connections and reads
# nothing), and the fault-injecting proxy's socket and device.
set(silent_tpm "${tpm_state}/silent.sock")
ostrel_device_key(ostrel-device-key-test-tpm "${tcti_main}")
ostrel_device_key(ostrel-device-key-foreign-tpm "${tcti_foreign}")
ostrel_device_key(ostrel-device-key-uninitialised-tpm "${tcti_uninitialised}")
ostrel_device_key(ostrel-device-key-lockout-tpm "${tcti_lockout}")
ostrel_device_key(ostrel-device-key-chain-tpm "${tcti_chain}")
ostrel_device_key(ostrel-device-key-vanishing-tpm "swtpm:path=${tpm_state}/vanishing/sock")
ostrel_device_key(ostrel-device-key-silent-tpm "swtpm:path=${silent_tpm}")
ostrel_device_key(ostrel-device-key-proxied-tpm "swtpm:path=${tpm_state}/proxy.sock")
ostrel_device_key(ostrel-device-key-proxied-device "device:${tpm_state}/proxy.dev")
ostrel_device_key(ostrel-device-key-test-tpm-no-module "${tcti_main}"
  "/nonexistent/ostrel-device-key-attestation.so")
# The fault matrix's benches (faults1, faults2): the helper on the bench's
# TPM and behind the bench's own proxy; ostrel_BENCH_bench, whose
# definitions (OSTREL_FAULT_*) tell the matrix's half where they are.
foreach(bench IN ITEMS faults1 faults2)
  ostrel_device_key(ostrel-device-key-${bench}-tpm "${tcti_${bench}}")
  ostrel_device_key(ostrel-device-key-${bench}-proxied "swtpm:path=${tpm_state}/${bench}-proxy.sock")
  add_library(ostrel_${bench}_bench INTERFACE)
  target_compile_definitions(ostrel_${bench}_bench INTERFACE
    OSTREL_FAULT_TPM_TCTI="${tcti_${bench}}"
    OSTREL_FAULT_TPM_SOCKET="${tpm_state}/${bench}/sock"
    OSTREL_FAULT_PROXY_SOCKET="${tpm_state}/${bench}-proxy.sock"
    OSTREL_FAULT_PROXIED_PROGRAM="$<TARGET_FILE:ostrel-device-key-${bench}-proxied>"
    OSTREL_FAULT_DIRECT_PROGRAM="$<TARGET_FILE:ostrel-device-key-${bench}-tpm>")
endforeach()

# The check command, each with the helper's copy on the same TPM.
ostrel_device_key_check(ostrel-device-key-check-test-tpm
  "$<TARGET_FILE:ostrel-device-key-test-tpm>" "${tcti_main}")
ostrel_device_key_check(ostrel-device-key-check-lockout-tpm
  "$<TARGET_FILE:ostrel-device-key-lockout-tpm>" "${tcti_lockout}")
ostrel_device_key_check(ostrel-device-key-check-silent-tpm
  "$<TARGET_FILE:ostrel-device-key-silent-tpm>" "swtpm:path=${silent_tpm}")
ostrel_device_key_check(ostrel-device-key-check-no-tpm
  "$<TARGET_FILE:ostrel-device-key-no-tpm>" "device:/nonexistent/tpmrm0")
# The check on the main TPM and on the one that keeps its EK certificate's
# chain, each with a makers' set that its test makes: the source tree's
# with a CA of the tests.
set(makers_with_test_ca "${CMAKE_CURRENT_BINARY_DIR}/tpm-makers-with-test-ca")
ostrel_device_key_check(ostrel-device-key-check-test-tpm-test-makers
  "$<TARGET_FILE:ostrel-device-key-test-tpm>" "${tcti_main}" "${makers_with_test_ca}")
ostrel_device_key_check(ostrel-device-key-check-chain-tpm-test-makers
  "$<TARGET_FILE:ostrel-device-key-chain-tpm>" "${tcti_chain}" "${makers_with_test_ca}")

# What tests elsewhere in the tree read at generation time
# ($<TARGET_PROPERTY:ostrel_copies,...>): the main TPM's TCTI, the CAs of
# the main and the second TPM, and the chain TPM's TCTI and CA.
set_target_properties(ostrel_copies PROPERTIES OSTREL_TCTI_MAIN "${tcti_main}"
  OSTREL_EK_CA_MAIN "${ek_ca_main}" OSTREL_EK_CA_FOREIGN "${ek_ca_foreign}"
  OSTREL_TCTI_CHAIN "${tcti_chain}" OSTREL_EK_CA_CHAIN "${ek_ca_chain}")

target_compile_definitions(ostrel_copies INTERFACE
  OSTREL_DEVICE_KEY_TEST_TPM="$<TARGET_FILE:ostrel-device-key-test-tpm>"
  OSTREL_DEVICE_KEY_CHAIN_TPM="$<TARGET_FILE:ostrel-device-key-chain-tpm>"
  OSTREL_DEVICE_KEY_UNINITIALISED_TPM="$<TARGET_FILE:ostrel-device-key-uninitialised-tpm>"
  OSTREL_DEVICE_KEY_VANISHING_TPM="$<TARGET_FILE:ostrel-device-key-vanishing-tpm>"
  OSTREL_DEVICE_KEY_PROXIED_TPM="$<TARGET_FILE:ostrel-device-key-proxied-tpm>"
  OSTREL_DEVICE_KEY_PROXIED_DEVICE="$<TARGET_FILE:ostrel-device-key-proxied-device>"
  OSTREL_DEVICE_KEY_TEST_TPM_NO_MODULE="$<TARGET_FILE:ostrel-device-key-test-tpm-no-module>"
  OSTREL_CHECK_TEST_TPM="$<TARGET_FILE:ostrel-device-key-check-test-tpm>"
  OSTREL_CHECK_LOCKOUT_TPM="$<TARGET_FILE:ostrel-device-key-check-lockout-tpm>"
  OSTREL_CHECK_SILENT_TPM="$<TARGET_FILE:ostrel-device-key-check-silent-tpm>"
  OSTREL_CHECK_NO_TPM="$<TARGET_FILE:ostrel-device-key-check-no-tpm>"
  OSTREL_CHECK_TEST_TPM_TEST_MAKERS="$<TARGET_FILE:ostrel-device-key-check-test-tpm-test-makers>"
  OSTREL_CHECK_CHAIN_TPM_TEST_MAKERS="$<TARGET_FILE:ostrel-device-key-check-chain-tpm-test-makers>"
  OSTREL_CHECK_TEST_MAKERS="${makers_with_test_ca}"
  OSTREL_TEST_EK_CA_MAIN="${ek_ca_main}"
  OSTREL_SILENT_TPM_SOCKET="${silent_tpm}")
