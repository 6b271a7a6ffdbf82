#!/usr/bin/env bash
# Fails when an include crosses a boundary that the layout draws:
# - the device-key program (device-key/ and its contract/) links only libc,
#   so it includes nothing of the TPM module (device-key/tpm/), OpenSSL or
#   the TSS, and nothing of the check command;
# - the two subsystems share no code: neither includes the other's folder;
# - nothing that ships includes test support (testing/).
# Tests (*_test.cpp) and fuzz targets (*_fuzz.cpp) are not what ships.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# forbid PATTERN FILES...: reports each include of FILES that matches PATTERN.
forbid() {
  local pattern=$1
  shift
  [ $# -gt 0 ] || return 0
  if grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)" "$@"; then status=1; fi
}
shipped() { find "$@" -maxdepth 1 -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) \
              ! -name '*_test.cpp' ! -name '*_fuzz.cpp' | sort; }
mapfile -t program < <(shipped device-key device-key/contract)
mapfile -t device_key < <(shipped device-key device-key/contract device-key/tpm device-key/check)
mapfile -t display_size < <(shipped display-size)
forbid 'device-key/tpm/|device-key/check/|openssl/|tss2/' "${program[@]}"
forbid 'display-size/' "${device_key[@]}"
forbid 'device-key/' "${display_size[@]}"
forbid 'testing/' "${device_key[@]}" "${display_size[@]}"
# Includes from the root: a project header is named with its folder.
mapfile -t sources < <(find device-key display-size testing bench -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
if grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+"' "${sources[@]}"; then status=1; fi
[ "$status" -eq 0 ] && echo "includes: every boundary holds"
exit "$status"
