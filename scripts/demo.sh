#!/usr/bin/env bash
# Builds the programs and shows what a host application sees: a "create"
# request and a "sign" request through ostrel-device-key, with the answers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${OSTREL_BUILD_DIR:-$root/build/release}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ostrel-device-key >/dev/null
helper=$build/device-key/ostrel-device-key

ask() {
  printf '$ echo %q | ostrel-device-key\n' "$1"
  set +e
  printf '%s' "$1" | "$helper"
  local status=$?
  set -e
  printf '\n(exit status %d)\n\n' "$status"
}

ask '{"action":"create"}'
ask '{"action":"sign","key":"AAAA","message":"aGVsbG8="}'
