#!/usr/bin/env bash
# The shared libraries that each shipped file loads, as its ELF file names
# them, held to the design: the helper's request path loads libc alone, the
# signing module neither OpenSSL nor ESYS, the attestation module no Nettle. (With
# the C++ runtime linked statically, as release builds and the packages
# link it.)
#   check-libraries.sh HELPER SIGNING_MODULE TPM_MODULE
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"

# needed FILE: its DT_NEEDED names but the dynamic loader's (which a
# program built with some toolchains names), sorted, on one line.
needed() {
  readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | grep -v '^ld-linux' | sort |
    tr '\n' ' ' | sed 's/ $//'
}

check "the helper loads libc alone" "libc.so.6" "$(needed "$1")"
check "the signing module: Nettle, SAPI and libc" \
  "libc.so.6 libgmp.so.10 libhogweed.so.6 libnettle.so.8 libtss2-mu.so.0 libtss2-sys.so.1" \
  "$(needed "$2")"
check "the attestation module: OpenSSL, ESYS, SAPI and libc" \
  "libc.so.6 libcrypto.so.3 libtss2-esys.so.0 libtss2-mu.so.0 libtss2-sys.so.1" \
  "$(needed "$3")"
report "shipped libraries"
