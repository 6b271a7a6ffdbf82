# The services that the service tests share, which ctest starts before them
# and stops after them, each on local sockets with its state in the build
# tree:
# - software TPMs: the main one, a second one with a different storage
#   primary, one that is put in dictionary-attack lockout, one that was
#   never started up, the fault matrix's two (faults1, faults2), on which
#   its halves run at once, and one that keeps the chain of its EK
#   certificate in NV (fixture swtpm). The main one, the second, the
#   matrix's and the chain's have EK certificates, each from a CA of its own
#   (ek-ca.sh: ek_ca_main, ek_ca_foreign, ek_ca_faults1, ek_ca_faults2;
#   ek_ca_chain with three intermediates between its root and the TPM's
#   certificate, which ek-chain.sh writes into that TPM's NV); the others
#   have none. swtpm has no resource manager, so clients running at
#   once share its three object slots: the tests that use a TPM run one at a
#   time (lock swtpm; swtpm_faults1 and swtpm_faults2 for the matrix's).
# - a headless X server (fixture and lock xserver).
# tpm_state, tcti_NAME (main, foreign, lockout, uninitialised, faults1,
# faults2, chain) and ek_ca_NAME, in this folder's scope, tell the copies of the
# programs (copies.cmake) and the tests' fixtures where the TPMs are. The
# Wayland tests start their compositors themselves.
if(NOT ostrel_service_tests)
  return()
endif()

set(tpm_state ${CMAKE_BINARY_DIR}/swtpm)
foreach(tpm IN ITEMS main foreign lockout uninitialised faults1 faults2 chain)
  set(flag "")
  if(tpm STREQUAL "uninitialised")
    set(flag --uninitialised)
  elseif(NOT tpm STREQUAL "lockout")
    set(ek_ca_${tpm} ${CMAKE_BINARY_DIR}/ek-ca/${tpm})
    set(flag --endorsed ${ek_ca_${tpm}} ${tpm})
    if(tpm STREQUAL "chain")
      list(APPEND flag 3)
    endif()
  endif()
  add_test(NAME swtpm_start_${tpm}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/swtpm.sh start ${tpm_state}/${tpm} ${flag})
  add_test(NAME swtpm_stop_${tpm}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/swtpm.sh stop ${tpm_state}/${tpm})
  set_tests_properties(swtpm_start_${tpm} PROPERTIES FIXTURES_SETUP swtpm)
  set_tests_properties(swtpm_stop_${tpm} PROPERTIES FIXTURES_CLEANUP swtpm)
  set(tcti_${tpm} "swtpm:path=${tpm_state}/${tpm}/sock")
endforeach()
add_test(NAME swtpm_chain_nv
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/ek-chain.sh ${tcti_chain} ${ek_ca_chain})
set_tests_properties(swtpm_chain_nv PROPERTIES FIXTURES_SETUP swtpm DEPENDS swtpm_start_chain)

set(x_state ${CMAKE_BINARY_DIR}/xserver)
add_test(NAME xserver_start
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/xserver.sh start ${x_state} ${OSTREL_TEST_X_DISPLAY})
add_test(NAME xserver_stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/xserver.sh stop ${x_state})
set_tests_properties(xserver_start PROPERTIES FIXTURES_SETUP xserver)
set_tests_properties(xserver_stop PROPERTIES FIXTURES_CLEANUP xserver)
