#!/usr/bin/env bash
# Builds and runs every test: unit tests on the fakes, process tests of the
# built programs, and the backend tests against a software TPM and an X
# server, which ctest starts and stops itself. Extra arguments go to cmake,
# e.g. -DOSTREL_SANITIZE=ON. OSTREL_BUILD_DIR picks the build folder.
# Then, unless arguments were given or OSTREL_ARM64=0, the same for arm64:
# cross-built (cmake/aarch64-linux-gnu.cmake) in OSTREL_ARM64_BUILD_DIR
# (default build/arm64), its tests under qemu-user.
# Every stage runs, whatever an earlier one came to; the last lines name
# each stage that failed, and the status is 1 if any did.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arm64=${OSTREL_ARM64:-1}
[ $# -eq 0 ] || arm64=0
# The packages of the stages that run: arm64's only for its stage.
purposes=(test)
[ "$arm64" = 1 ] && purposes+=(arm64)
"$root/scripts/install-deps.sh" "${purposes[@]}" || exit 1

failed=()
# stage NAME BUILD_FOLDER CMAKE_ARGUMENTS...: configures, builds and runs
# the tests in BUILD_FOLDER; a step that fails ends the stage, noted in
# $failed, and the next stage runs.
stage() {
  local name=$1 build=$2 start=$SECONDS
  shift 2
  if cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON "$@" >/dev/null &&
    cmake --build "$build" -j"$(nproc)" &&
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)"; then
    echo "== $name build and tests: $((SECONDS - start)) s"
  else
    echo "== $name build and tests FAILED after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}

stage amd64 "${OSTREL_BUILD_DIR:-$root/build/test}" "$@"
if [ "$arm64" = 1 ]; then
  stage "arm64 under qemu-user" "${OSTREL_ARM64_BUILD_DIR:-$root/build/arm64}" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake"
fi
if [ ${#failed[@]} -gt 0 ]; then
  printf '== failed: %s\n' "${failed[@]}"
  exit 1
fi
