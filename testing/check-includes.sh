#!/usr/bin/env bash
# Fails when an include crosses a boundary that the layout draws:
# - the device-key program (device-key/ and its contract/) links only libc,
#   so it includes nothing of the TPM module (device-key/tpm/), of P-256
#   (device-key/p256/), OpenSSL or the TSS, and nothing of the check command;
# - the key's side (device-key/, check/) and the display programs
#   (display/) share no code: neither includes the other's folder;
# - common/ includes no program's folder;
# - nothing that ships includes test support (testing/) or a fake.
# Tests (*_test.cpp), fuzz targets (*_fuzz.cpp) and fakes (fake_*) are not
# what ships.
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
              ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -name 'fake_*' | sort; }
mapfile -t program < <(shipped device-key device-key/contract)
mapfile -t device_key < <(shipped device-key device-key/contract device-key/p256 device-key/tpm check)
mapfile -t display < <(shipped display display/randr display/wayland)
mapfile -t common < <(shipped common)
forbid 'device-key/tpm/|device-key/p256/|check/|openssl/|tss2/' "${program[@]}"
forbid 'display/' "${device_key[@]}"
forbid 'device-key/|check/' "${display[@]}"
forbid 'device-key/|check/|display/' "${common[@]}"
forbid 'testing/|[^"]*/fake_' "${device_key[@]}" "${display[@]}" "${common[@]}"
# Includes from the root: a project header is named with its folder.
mapfile -t sources < <(find common device-key check display testing bench -type f \
                         \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) | sort)
if grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+"' "${sources[@]}"; then status=1; fi
[ "$status" -eq 0 ] && echo "includes: every boundary holds"
exit "$status"
