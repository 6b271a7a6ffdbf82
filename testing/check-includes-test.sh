#!/usr/bin/env bash
# The include check (check-includes.sh) on trials: each adds one include to
# one file of a copy of the tree's C and C++ files and rules, and the check
# must refuse it with the reason given, or, for a trial that the rules
# allow, pass. The copy unchanged passes first, so that each refusal is the
# trial's.
#   check-includes-test.sh WORK_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/common.sh"
work=$1
rm -rf "$work"
mkdir -p "$work"
copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/testing"
  (cd "$root" && source testing/tree-files.sh && tree_files '*.c' '*.cpp' '*.h' |
     while IFS= read -r file; do
       mkdir -p "$work/tree/$(dirname "$file")"
       cp "$file" "$work/tree/$file"
     done)
  cp "$root/testing/check-includes.sh" "$root/testing/tree-files.sh" "$root/testing/include-rules.md" \
     "$work/tree/testing/"
}

copy
check "the copy, unchanged" 0 "$("$work/tree/testing/check-includes.sh" >"$work/out" 2>&1; echo $?)"

# FILE|INCLUDE|what the check must say ("" for an include that it allows)
while IFS='|' read -r file include expected; do
  copy
  sed -i "1a $include" "$work/tree/$file"
  status=0
  "$work/tree/testing/check-includes.sh" >"$work/out" 2>&1 || status=$?
  if [ -z "$expected" ]; then
    check "$file allows $include" "0" "$status"
  else
    check "$file refuses $include" "1 $file:2: $include: $expected" "$status $(head -n 1 "$work/out")"
  fi
done <<'TRIALS'
device-key/actions.cpp|#include <device-key/modules/tpm/tpm_wire.h>|device-key/ may include common/, device-key/contract/ and its own folder but a fake
common/io.cpp|#include <display/probe.h>|common/ may include nothing of ours and its own folder but a fake
device-key/modules/signing/signing_module.cpp|#include <openssl/evp.h>|device-key/modules/signing/ may include C++, GMP, Nettle, SAPI, libc of the libraries, not OpenSSL
display/probe.cpp|#include <openssl/evp.h>|display/ may include C++, libc of the libraries, not OpenSSL
device-key/modules/signing/signing_module.cpp|#include "device-key/modules/attestation/tpm_esys.h"|device-key/modules/signing/ may include common/, device-key/contract/, device-key/modules/tpm/, device-key/p256/ and its own folder but a fake
device-key/modules/signing/tpm_sign.cpp|#include "device-key/p256/p256.h"|its rule allows OpenSSL, which device-key/modules/signing/ may not include
device-key/modules/tpm/key_file.cpp|#include "device-key/p256/signature.h"|its rule allows GMP, Nettle, which device-key/modules/tpm/ may not include
device-key/modules/tpm/tpm_crypto_nettle.cpp|#include "device-key/p256/signature.h"|
device-key/fake_key_store.cpp|#include "device-key/p256/signature.h"|
device-key/modules/tpm/tpm_sapi.cpp|#include <tss2/tss2_esys.h>|device-key/modules/tpm/ may include C++, SAPI, libc of the libraries, not ESYS
device-key/modules/attestation/attestation_module.cpp|#include <nettle/sha2.h>|device-key/modules/attestation/ may include C++, ESYS, OpenSSL, SAPI, libc of the libraries, not Nettle
device-key/modules/tpm/storage_key.cpp|#include "device-key/modules/signing/tpm_sign.h"|device-key/modules/tpm/ may include common/, device-key/contract/, device-key/p256/ and its own folder but a fake
device-key/records.cpp|#include <openssl/evp.h>|device-key/ may include C++, JSON, libc of the libraries, not OpenSSL
common/io.cpp|#include <zlib.h>|a header of no library that testing/include-rules.md names
common/io.cpp|#include "io.h"|an include of ours names its folder from the root
device-key/tpm_process_test.cpp|#include <device-key/modules/tpm/tpm_wire.h>|
display/probe_test.cpp|#include <openssl/evp.h>|
check/report.cpp|#include "device-key/modules/attestation/tpm_esys.h"|check/ may include common/, device-key/, device-key/contract/, device-key/modules/inspection.h, device-key/p256/ and its own folder but a fake
check/report.cpp|#include "device-key/modules/inspection.h"|
check/endorsement_test.cpp|#include "device-key/modules/tpm/tss_marshal.h"|
TRIALS
report "include trials"
