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
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)"
if [ "$arm64" = 1 ]; then
  echo "== amd64 build and tests: $SECONDS s"
  start=$SECONDS
  build=${OSTREL_ARM64_BUILD_DIR:-$root/build/arm64}
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON >/dev/null
  cmake --build "$build" -j"$(nproc)"
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)"
  echo "== arm64 build and tests under qemu-user: $((SECONDS - start)) s"
fi
