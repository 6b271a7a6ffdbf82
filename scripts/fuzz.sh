#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for OSTREL_FUZZ_SECONDS (default
# 60) from the seed corpora in the repository (and, for the request path, the
# JSON conformance corpus where it is there). Fails on any crash, leak or
# broken invariant. The whole tree is built in this configuration, tests and
# test services included, so that every part of it keeps building with the
# fuzzer's instrumentation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
seconds=${OSTREL_FUZZ_SECONDS:-60}
build=${OSTREL_BUILD_DIR:-$root/build/fuzz}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=ON -DOSTREL_WERROR=ON -DBUILD_TESTING=ON \
  -DOSTREL_SERVICE_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target all

# fuzz TARGET SEEDS...: fuzzes TARGET from a fresh copy of its seeds, into
# $build/TARGET.log, and leaves the fuzzer's exit status in TARGET.status.
fuzz() {
  local target=$1 corpus=$build/corpus/$1 binary rc=0
  shift
  rm -rf "$corpus"
  mkdir -p "$corpus"
  for seeds in "$@"; do [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/; done
  binary=$(find "$build" -name "$target" -type f -executable | head -n 1)
  (cd "$build" && "$binary" -max_total_time="$seconds" -max_len=20000 -timeout=10 \
    -print_final_stats=1 "$corpus" >"$build/$target.log" 2>&1) || rc=$?
  echo "$rc" >"$build/$target.status"
}

# As many fuzzers at once as there are cores: each is single-threaded.
targets=(request_fuzz base64_fuzz key_data_fuzz probe_fuzz)
seeds_request_fuzz=("$root/device-key/fuzz-seeds/request" "$root/../shared/conformance/json/test_parsing")
seeds_base64_fuzz=("$root/device-key/fuzz-seeds/base64")
seeds_key_data_fuzz=("$root/device-key/modules/tpm/fuzz-seeds/key-data")
seeds_probe_fuzz=("$root/display/fuzz-seeds/probe")
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  seeds="seeds_${target}[@]"
  fuzz "$target" "${!seeds}" &
done
wait

status=0
for target in "${targets[@]}"; do
  echo "== $target, ${seconds}s"
  if [ "$(cat "$build/$target.status")" = 0 ]; then
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)" \
      "$build/$target.log"
  else
    tail -n 40 "$build/$target.log"
    echo "$target FAILED (reproducer in $build)"
    status=1
  fi
done
exit "$status"
