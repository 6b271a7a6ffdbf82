#!/usr/bin/env bash
# The arm64 build's figures, which scripts/bench.sh prints after its own
# (and which run alone too):
#  - the sizes of the programs and the module, stripped, arm64's beside
#    amd64's, both Release builds with the packages' static runtime;
#  - "sign" on a software TPM of this run's own: the arm64 helper under
#    qemu-user beside the amd64 one, in the same hyperfine run. Only a
#    sanity ratio: the emulator's translation, not arm64, is what it
#    measures.
# The arm64 guests' create, sign and 8-at-once times are the kernel tests'
# figures (scripts/package-test.sh prints them).
#   bench-arm64.sh
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install-deps.sh"
use_work_dir
tpm=$work/tpm
tcti="swtpm:path=$tpm/sock"
"$root/testing/swtpm.sh" start "$tpm"

native=$root/build/bench-native
arm64=$root/build/bench-arm64
# As bench.sh's build: the tests' copy of the helper (testing/) wired to
# this run's TPM and to its build's module.
options=(-DCMAKE_BUILD_TYPE=Release -DOSTREL_SERVICE_TESTS=OFF -DOSTREL_BENCH=OFF -DOSTREL_TPM_TCTI="$tcti")
targets=(ostrel-device-key ostrel-device-key-installed ostrel-device-key-modules ostrel-display-size
         ostrel-display-list ostrel-device-key-check)
cmake -S "$root" -B "$native" "${options[@]}" >/dev/null
cmake -S "$root" -B "$arm64" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" "${options[@]}" >/dev/null
for b in "$native" "$arm64"; do cmake --build "$b" -j"$(nproc)" --target "${targets[@]}" >/dev/null; done

echo "| file | amd64 (bytes, stripped) | arm64 (bytes, stripped) | arm64 ÷ amd64 |"
echo "|---|---|---|---|"
for f in device-key/installed/ostrel-device-key device-key/modules/ostrel-device-key-attestation.so \
         device-key/modules/ostrel-device-key-signing.so \
         display/ostrel-display-size display/ostrel-display-list check/ostrel-device-key-check; do
  strip -o "$work/a" "$native/$f"
  aarch64-linux-gnu-strip -o "$work/b" "$arm64/$f"
  sa=$(stat -c %s "$work/a") sb=$(stat -c %s "$work/b")
  echo "| $(basename "$f") | $sa | $sb | $(awk -v a="$sa" -v b="$sb" 'BEGIN { printf "%.2f", b / a }') |"
done
echo

helper_native=$native/testing/ostrel-device-key
helper_arm64=$arm64/testing/ostrel-device-key
key=$(printf '{"action":"create"}' | "$helper_native" | jq -r .key)
printf '{"action":"sign","key":"%s","message":"%s"}' "$key" "$(printf 'bench' | base64)" >"$work/sign.json"
for h in "$helper_native" "qemu-aarch64-static $helper_arm64"; do
  $h <"$work/sign.json" | jq -e .signature >/dev/null || { echo "bench-arm64: $h cannot sign" >&2; exit 1; }
done
hyperfine --warmup 5 --runs 50 --export-json "$work/sign.out.json" \
  -n "sign, amd64" "$helper_native <$work/sign.json" \
  -n "sign, arm64 under qemu-user" "qemu-aarch64-static $helper_arm64 <$work/sign.json" >/dev/null
echo "| run, software TPM | mean | ÷ amd64 |"
echo "|---|---|---|"
jq -r '.results | (.[0].mean) as $base | .[] |
  "| \(.command) | \(.mean * 1000 | . * 10 | round / 10) ± \(.stddev * 1000 | . * 10 | round / 10) ms | \(.mean / $base | . * 100 | round / 100)× |"' \
  "$work/sign.out.json"
