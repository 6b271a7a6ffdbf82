#!/usr/bin/env bash
# Builds and runs every test: unit tests on the fakes, process tests of the
# built programs, and the backend tests against a software TPM and an X
# server, which ctest starts and stops itself. Extra arguments go to cmake,
# e.g. -DOSTREL_SANITIZE=ON. OSTREL_BUILD_DIR picks the build folder.
# Then, unless arguments were given or OSTREL_ARM64=0, the same for arm64:
# cross-built (cmake/aarch64-linux-gnu.cmake) in OSTREL_ARM64_BUILD_DIR
# (default build/arm64), its tests under qemu-user.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
arm64=${OSTREL_ARM64:-1}
[ $# -eq 0 ] || arm64=0
build=${OSTREL_BUILD_DIR:-$root/build/test}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
# The arm64 tree builds while the amd64 tests run, at the lowest priority:
# many of those tests wait on one software TPM or an emulated guest with a
# core to spare, and the build takes only what they leave.
if [ "$arm64" = 1 ]; then
  arm64_build=${OSTREL_ARM64_BUILD_DIR:-$root/build/arm64}
  cmake -S "$root" -B "$arm64_build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON >/dev/null
  nice -n 19 cmake --build "$arm64_build" -j"$(nproc)" >"$arm64_build/build.log" 2>&1 &
  arm64_builder=$!
  trap 'kill "$arm64_builder" 2>/dev/null || true' EXIT
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
if [ "$arm64" = 1 ]; then
  echo "== amd64 build and tests: $SECONDS s"
  start=$SECONDS
  wait "$arm64_builder" || { cat "$arm64_build/build.log"; exit 1; }
  trap - EXIT
  echo "== arm64 build, what was left of it after the amd64 tests: $((SECONDS - start)) s"
  ctest --test-dir "$arm64_build" --output-on-failure -j"$(nproc)"
  echo "== arm64 build and tests under qemu-user, after the amd64 tests: $((SECONDS - start)) s"
fi
