#!/usr/bin/env bash
# Builds and runs every test: unit tests on the fakes, process tests of the
# built programs, and the backend tests against a software TPM and an X
# server, which ctest starts and stops itself. Extra arguments go to cmake,
# e.g. -DOSTREL_SANITIZE=ON. OSTREL_BUILD_DIR picks the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${OSTREL_BUILD_DIR:-$root/build/test}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
