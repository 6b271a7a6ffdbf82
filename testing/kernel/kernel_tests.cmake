# The tests on the kernel's own TPM stack: the .deb of the tree, built once
# (fixture kernel_package), installed in a QEMU guest of each of Debian's
# kernels with each kind of TPM (kernel_test.sh). Each guest takes one core
# (TCG, one thread for its two virtual CPUs).
if(NOT BUILD_TESTING OR NOT OSTREL_KERNEL_TESTS)
  return()
endif()
set(kernel_state ${CMAKE_BINARY_DIR}/kernel)
add_test(NAME kernel_package
         COMMAND ${CMAKE_COMMAND} -E env OSTREL_PACKAGE_DIR=${kernel_state}/package
                 ${PROJECT_SOURCE_DIR}/scripts/package.sh)
# The package's build takes both cores, so ctest runs it, and then the
# guests, once the tests that time their limits have had the machine.
set_tests_properties(kernel_package PROPERTIES FIXTURES_SETUP kernel_package TIMEOUT 900
                     PROCESSORS 2 COST 10000)
# The kernels' cache, asked twice at once while it is empty, and again
# once a folder in it is not whole; a cache of its own, which it removes.
add_test(NAME kernel_cache COMMAND ${CMAKE_CURRENT_LIST_DIR}/kernels_test.sh ${kernel_state}/cache-test)
set_tests_properties(kernel_cache PROPERTIES TIMEOUT 600)
foreach(kernel IN ITEMS 6.1 6.12)
  foreach(tpm IN ITEMS tis vtpm)
    add_test(NAME kernel_${kernel}_${tpm}
             COMMAND sh -c "exec \"$0\" ${kernel} ${tpm} \"$1\"/ostrel-helpers_*.deb \"$2\""
                     ${CMAKE_CURRENT_LIST_DIR}/kernel_test.sh ${kernel_state}/package
                     ${kernel_state}/${kernel}-${tpm})
    set_tests_properties(kernel_${kernel}_${tpm} PROPERTIES FIXTURES_REQUIRED kernel_package
                         TIMEOUT 1500 PROCESSORS 1 COST 5000)
  endforeach()
endforeach()
