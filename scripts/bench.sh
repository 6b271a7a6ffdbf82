#!/usr/bin/env bash
# Whole-process benchmarks, on a software TPM and a headless X server that
# this script starts on local sockets and stops afterwards:
#  - ostrel-device-key "create" and "sign" beside `openssl pkeyutl -provider
#    tpm2 -sign` with the same key, and the TPM commands each sends, on a TPM
#    without and with the persistent storage key: on the software TPM as it
#    is, and through the test proxy with a discrete TPM's latency for each
#    command (bench/tpm_latency_model.cpp), beside the floor, the modelled
#    time of the commands that no client can do without;
#  - ostrel-device-key refusing a request beside a trivial C++ program that
#    reads its input and writes the error line;
#  - ostrel-display-size and ostrel-display-list beside `xrandr --listmonitors`
#    and a client that only opens and closes its X connection;
#  - both on weston's headless backend beside a C client that connects and
#    lists the globals in one round trip (the floor), and `wayland-info`;
#    and the list asked of the compositor and the X server at once;
#  - on the kernel's path, in a guest of each of Debian's kernels (QEMU):
#    "create" and "sign" beside the tpm2 OpenSSL provider through the same
#    device, and 8, 24 and 64 signs at once;
#  - the arm64 build (scripts/bench-arm64.sh): its programs' sizes beside
#    amd64's, and "sign" under qemu-user beside amd64's.
# With OSTREL_BENCH_BASELINE=REV, "create" and "sign" of the helper built from
# git revision REV are timed too, in the same runs on the same TPM.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install-deps.sh"
display=:${OSTREL_BENCH_X_DISPLAY:-75}
use_work_dir

build=$root/build/bench
tpm=$build/tpm
# Every client reaches the TPM through the proxy, which adds the model's
# latency when it is started with it.
tcti="swtpm:path=$tpm/proxy.sock"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SERVICE_TESTS=OFF -DOSTREL_BENCH=ON \
  -DOSTREL_TPM_TCTI="$tcti" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ostrel-device-key in_process_device_key ostrel-display-size ostrel-display-list x_connect_bench \
  refusal_bench tpm_latency_proxy wayland_globals >/dev/null
proxy=$build/bench/tpm_latency_proxy
helper=$build/testing/ostrel-device-key
probe=$build/display/ostrel-display-size
list=$build/display/ostrel-display-list
baseline_runs=()
if [ -n "${OSTREL_BENCH_BASELINE:-}" ]; then
  rm -rf "$build/baseline-src"
  mkdir -p "$build/baseline-src"
  git -C "$root" archive "$OSTREL_BENCH_BASELINE" | tar -x -C "$build/baseline-src"
  cmake -S "$build/baseline-src" -B "$build/baseline" -DCMAKE_BUILD_TYPE=Release \
    -DOSTREL_SERVICE_TESTS=OFF -DOSTREL_TPM_TCTI="$tcti" >/dev/null
  cmake --build "$build/baseline" -j"$(nproc)" --target ostrel-device-key >/dev/null
  old=$build/baseline/testing/ostrel-device-key
  # A baseline from before the tests' copies had a folder of their own.
  [ -x "$old" ] || old=$build/baseline/device-key/ostrel-device-key
  rev=$(git -C "$root" rev-parse --short "$OSTREL_BENCH_BASELINE")
  baseline_runs=(-n "$rev create" "$old <$work/create.json" -n "$rev sign" "$old <$work/sign.json")
fi

# A refusal: hyperfine -N gives the programs an empty standard input, which
# is no request.
hyperfine -N -i --warmup 20 --runs 500 --export-markdown "$work/refusal.md" \
  -n 'ostrel-device-key, refused' "$helper" \
  -n 'trivial C++ program' "$build/bench/refusal_bench" >/dev/null
cat "$work/refusal.md"
echo

export TPM2OPENSSL_TCTI="$tcti" TPM2TOOLS_TCTI="$tcti"
printf '{"action":"create"}' >"$work/create.json"
printf hello >"$work/message"

# The proxy in front of the TPM, with the model's latency when $1 is
# "discrete". The TSS's swtpm TCTI that the provider uses also opens the
# control socket beside the command socket: it goes to swtpm directly.
start_proxy() { start_tpm_proxy "$@"; }
trap '[ -n "${proxy_pid:-}" ] && kill "$proxy_pid"; stop_pid_file "$tpm/pid"; stop_pid_file "$work/xserver/pid"; rm -rf "$work"' EXIT

# A fresh software TPM (with swtpm's log of every command when $1 is 20),
# with the owner's standard storage key persistent at 0x81000001 when $2 is
# "persistent", and a key of the helper's in sign.json and key.pem.
start_tpm() {
  SWTPM_LOG_LEVEL=$1 "$root/testing/swtpm.sh" start "$tpm"
  start_proxy
  if [ "$2" = persistent ]; then
    persist_storage_key "$work/primary.ctx"
  fi
  key=$("$helper" <"$work/create.json" | jq -r .key)
  printf '{"action":"sign","key":"%s","message":"%s"}' "$key" "$(printf 'hello' | base64)" >"$work/sign.json"
  { echo '-----BEGIN TSS2 PRIVATE KEY-----'; printf %s "$key" | fold -w 64; echo
    echo '-----END TSS2 PRIVATE KEY-----'; } >"$work/key.pem"
}

# The TPM commands that one run sends, by command code, from swtpm's log.
commands() {
  : >"$tpm/log"
  "$@" >/dev/null 2>&1 || true
  awk '/SWTPM_IO_Read: length/ { getline; n++; codes = codes " " $9 $10 }
       END { print n " (" substr(codes, 2) ")" }' "$tpm/log"
}
provider_sign=(openssl pkeyutl -provider tpm2 -provider default -sign -inkey "$work/key.pem"
  -rawin -digest sha256 -in "$work/message" -out "$work/sig")

# hyperfine with ARGS over "create", "sign" and the provider's signing (and
# the baseline's, if any), and a bare process (bench/refusal_bench, a C++
# program that reads its input and writes a line), which the floors count.
time_tpm_runs() {
  hyperfine "$@" \
    -n 'ostrel-device-key create' "$helper <$work/create.json" \
    -n 'ostrel-device-key sign' "$helper <$work/sign.json" \
    -n 'openssl pkeyutl -provider tpm2 -sign' "${provider_sign[*]}" \
    -n 'bare process' "$build/bench/refusal_bench <$work/sign.json || true" \
    "${baseline_runs[@]}" 2>/dev/null >/dev/null
}

for setup in derived persistent; do
  case $setup in
  derived) echo "### Without a persistent storage key" ;;
  persistent) echo "### With the owner's storage key persistent at 0x81000001" ;;
  esac
  echo
  start_tpm 20 "$setup"
  echo "TPM commands of one run (00000131 CreatePrimary, 00000153 Create, 00000157 Load, 0000015D Sign, 00000165 FlushContext, 00000173 ReadPublic, 0000017A GetCapability):"
  echo "  ostrel-device-key create: $(commands "$helper" <"$work/create.json")"
  echo "  ostrel-device-key sign:   $(commands "$helper" <"$work/sign.json")"
  echo "  openssl pkeyutl -sign:    $(commands "${provider_sign[@]}")"
  for _ in $(seq 200); do commands "$helper" <"$work/create.json"; done |
    awk '{ n += $1 } END { printf "  create, mean of 200 runs: %.2f commands\n", n / NR }'
  echo

  start_tpm "" "$setup"  # again, without the log
  # The helpers read standard input, so these runs go through a shell, whose
  # start-up hyperfine measures and subtracts.
  time_tpm_runs --warmup 5 --runs 200 --export-markdown "$work/tpm.md"
  cat "$work/tpm.md"
  echo

  # On the modelled discrete TPM. The floor of "sign" is Load and Sign, and
  # CreatePrimary too when there is no persistent storage key; that of
  # "create" is CreatePrimary and Create; each with a bare process, timed in
  # the same run.
  start_proxy discrete
  case $setup in
  derived) sign_floor=$("$proxy" --sum 131 157 15d) ;;
  persistent) sign_floor=$("$proxy" --sum 157 15d) ;;
  esac
  create_floor=$("$proxy" --sum 131 153)
  time_tpm_runs --warmup 2 --runs 15 --export-json "$work/model.json"
  bare=$(jq '.results[] | select(.command == "bare process") | .mean * 1000' "$work/model.json")
  echo "On the modelled discrete TPM (floor: the commands, create ${create_floor} ms and" \
    "sign ${sign_floor} ms, and a bare process, $(jq -n "$bare * 100 | round / 100") ms):"
  echo
  echo "| command | mean ms | ± ms | × floor | × provider |"
  echo "|---|---|---|---|---|"
  jq -r --argjson cf "$create_floor" --argjson sf "$sign_floor" --argjson b "$bare" '
    (.results[] | select(.command == "openssl pkeyutl -provider tpm2 -sign") | .mean) as $p |
    .results[] | select(.command != "bare process") |
    [.command, (.mean * 1000 * 10 | round / 10), (.stddev * 1000 * 10 | round / 10),
      ((.mean * 1000 / ((if (.command | test("create")) then $cf else $sf end) + $b)) * 1000 | round / 1000),
      (if (.command | test("create")) then "" else (.mean / $p * 100 | round / 100) end)]
    | "| " + (map(tostring) | join(" | ")) + " |"' "$work/model.json"
  echo
  start_proxy
done

# What the watched child costs: the helper beside the same request path
# with its TPM work in its own process (bench/in_process_device_key.cpp), on
# the same software TPM (the owner's storage key persistent, as the loop
# left it), in one run; twice, in both orders, so that a drift of the
# machine counts against neither.
in_process=$build/bench/in_process_device_key
for order in helper-first in-process-first; do
  runs=()
  for action in sign create; do
    helper_run=(-n "ostrel-device-key $action" "$helper <$work/$action.json")
    in_process_run=(-n "in process $action" "$in_process <$work/$action.json")
    if [ "$order" = helper-first ]; then
      runs+=("${helper_run[@]}" "${in_process_run[@]}")
    else
      runs+=("${in_process_run[@]}" "${helper_run[@]}")
    fi
  done
  hyperfine --warmup 20 --runs 300 --export-json "$work/child-$order.json" "${runs[@]}" >/dev/null 2>&1
done
echo "The watched child (mean of 2 × 300 runs each, ms; the difference is what the child costs):"
echo
echo "| action | ostrel-device-key | in process | difference |"
echo "|---|---|---|---|"
jq -rs '[.[].results[]] | group_by(.command) | map({(.[0].command): ((map(.mean) | add / length) * 1000)}) | add
  | ["sign", "create"][] as $a
  | [$a, .["ostrel-device-key " + $a], .["in process " + $a], (.["ostrel-device-key " + $a] - .["in process " + $a])]
  | "| " + .[0] + " | " + (.[1:] | map(. * 100 | round / 100 | tostring) | join(" | ")) + " |"' \
  "$work/child-helper-first.json" "$work/child-in-process-first.json"
echo

# Key attestation's own figures, on a TPM of their own in the same place.
kill "$proxy_pid"
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=
stop_pid_file "$tpm/pid"
"$root/scripts/bench-attestation.sh" "$build"

"$root/testing/xserver.sh" start "$work/xserver" "${display#:}"
export DISPLAY=$display
xrandr --output DUMMY0 --mode 1920x1080 --set WIDTH_MM 527 --set HEIGHT_MM 296
xrandr >/dev/null
id=$(xrandr --verbose | awk '/^DUMMY0 / { s = 1 } s && !done && /Identifier:/ { print $2; done = 1 }')
id=$(printf %d "$id")
"$probe" "$id"
"$list"
echo
hyperfine -N --warmup 20 --runs 500 --export-markdown "$work/x.md" \
  -n 'ostrel-display-size' "$probe $id" \
  -n 'ostrel-display-list' "$list" \
  -n 'xrandr --listmonitors' 'xrandr --listmonitors' \
  -n 'open and close the X connection' "$build/bench/x_connect_bench" >/dev/null
cat "$work/x.md"
echo

# Wayland: weston's headless backend, on a socket in a runtime folder of
# this run's own.
export XDG_RUNTIME_DIR=$work/runtime WAYLAND_DISPLAY=bench-weston
mkdir -m 0700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --width=1920 --height=1080 \
  --no-config --idle-time=0 >"$work/weston.log" 2>&1 &
weston_pid=$!
trap '[ -n "${proxy_pid:-}" ] && kill "$proxy_pid"; kill "$weston_pid"; stop_pid_file "$tpm/pid"; stop_pid_file "$work/xserver/pid"; rm -rf "$work"' EXIT
globals=$build/testing/wayland_globals
for _ in $(seq 100); do "$globals" 2>/dev/null | grep -q ' wl_output ' && break; sleep 0.05; done
name=$("$globals" | awk '$2 == "wl_output" { print $1; exit }')
"$probe" "$name"
env -u DISPLAY "$list"
echo
# The compositor alone, as in a Wayland session without Xwayland; then the
# list asked of both, as with Xwayland (started through env, which costs
# its own exec).
env -u DISPLAY hyperfine -N --warmup 20 --runs 500 --export-markdown "$work/wayland.md" \
  -n 'ostrel-display-size' "$probe $name" \
  -n 'ostrel-display-list' "$list" \
  -n 'ostrel-display-list, the X server too (through env)' "env DISPLAY=$display $list" \
  -n 'wayland-info' 'wayland-info' \
  -n 'list the globals (one round trip)' "$globals" >/dev/null
cat "$work/wayland.md"
echo

# The kernel's path: the package in a guest of each of Debian's kernels with
# a tpm-tis device (testing/kernel/), as a user outside tss: "create" and
# "sign" beside the tpm2 OpenSSL provider on the same device, and the load
# figures. Under TCG every figure is that of an emulated machine: the
# ratios, not the milliseconds, carry over.
# The package's build runs its tests, which start display servers of their
# own: this run's compositor and X server are not theirs.
deb=$(env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR OSTREL_PACKAGE_DIR=$build/package \
  "$root/scripts/package.sh" | tail -n 1)
for kernel in 6.1 6.12; do
  OSTREL_GUEST_FIGURES=1 "$root/testing/kernel/kernel_test.sh" "$kernel" tis "$deb" \
    "$build/kernel-$kernel" >/dev/null || echo "(the guest of $kernel: a check failed; see $build/kernel-$kernel)"
  cat "$build/kernel-$kernel/figures.txt"
done

# The arm64 build: sizes beside amd64's, and sign under qemu-user.
"$root/scripts/bench-arm64.sh"
