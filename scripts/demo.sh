#!/usr/bin/env bash
# Builds the programs and runs them as a host application would.
# ostrel-device-key: creates a key, signs a message with it and verifies the
# signature with OpenSSL, on this machine's TPM where /dev/tpmrm0 is usable,
# otherwise on a software TPM started on local sockets for the demo.
# ostrel-display-size: asks the size of every output of the user's X display
# where one is reachable, otherwise of a headless dummy X server started for
# the demo with a known physical size; then of every wl_output of the user's
# Wayland compositor, otherwise of a headless weston started for the demo.
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/install-deps.sh" demo
use_work_dir

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SERVICE_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target ostrel-device-key ostrel-display-size ostrel-display-list >/dev/null
}

if [ -r /dev/tpmrm0 ] && [ -w /dev/tpmrm0 ]; then
  echo "== ostrel-device-key on this machine's TPM (/dev/tpmrm0)"
  dir=$root/build/release
  build "$dir"
else
  echo "== ostrel-device-key on a software TPM (no usable /dev/tpmrm0 here)"
  dir=$root/build/demo-swtpm
  tpm=$dir/tpm
  build "$dir" -DOSTREL_TPM_TCTI="swtpm:path=$tpm/sock"
  "$root/testing/swtpm.sh" start "$tpm"
fi
helper=$dir/testing/ostrel-device-key

ask() {  # ask REQUEST: prints the exchange, leaves the answer in $answer
  printf '\n$ printf %%s %s | ostrel-device-key\n' "'$1'"
  set +e
  answer=$(printf '%s' "$1" | "$helper")
  local status=$?
  set -e
  printf '%s\n(exit status %d)\n' "$answer" "$status"
  return "$status"
}

device_key_demo() {
ask '{"action":"create"}'
if [ "$(jq -r .secure <<<"$answer")" != true ]; then
  echo "no secure hardware: nothing to sign with"
  return 0
fi
key=$(jq -r .key <<<"$answer")
message="hello from the demo"
ask "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$(printf %s "$message" | base64 -w0)\"}"

# The public key as a SubjectPublicKeyInfo for OpenSSL: the fixed P-256
# header, then the 65-byte point.
{ printf '3059301306072a8648ce3d020106082a8648ce3d030107034200' | xxd -r -p
  jq -r .publicKey <<<"$answer" | base64 -d; } >"$work/public.der"
jq -r .signature <<<"$answer" | base64 -d >"$work/signature.der"
printf %s "$message" >"$work/message"
printf '\n$ openssl pkeyutl -verify -digest sha256 …   # over "%s"\n' "$message"
openssl pkeyutl -verify -pubin -keyform DER -inkey "$work/public.der" -rawin -digest sha256 \
  -in "$work/message" -sigfile "$work/signature.der"

printf '\n$ printf %%s %s | ostrel-device-key\n' "'{\"action\":\"sign\",\"key\":\"AAAA\",\"message\":\"\"}'"
set +e
printf '%s' '{"action":"sign","key":"AAAA","message":""}' | "$helper" 2>&1
printf '(exit status %d)\n' "$?"
set -e
}
device_key_demo

probe=$dir/display/ostrel-display-size
echo
if [ -n "${DISPLAY:-}" ] && xrandr >/dev/null 2>&1; then
  echo "== ostrel-display-size on display $DISPLAY"
else
  export DISPLAY=:${OSTREL_DEMO_X_DISPLAY:-74}
  echo "== ostrel-display-size on a headless dummy X server ($DISPLAY; no display reachable here)"
  "$root/testing/xserver.sh" start "$work/xserver" "${DISPLAY#:}"
  xrandr --output DUMMY0 --mode 1920x1080 --set WIDTH_MM 527 --set HEIGHT_MM 296
  xrandr >/dev/null  # a query that probes, so that the server takes the new size
fi
# The connected outputs and the first disconnected one, with their RandR
# identifiers as `xrandr --verbose` lists them.
xrandr --verbose | awk '/^[^ \t]/ && / (connected|disconnected)/ { name = $1; state = $2 }
                       /^[ \t]+Identifier:/ && (state == "connected" || !shown++) { print name, state, $2 }' |
  while read -r name state id; do
    printf '\n$ ostrel-display-size %d   # %s, %s\n' "$id" "$name" "$state"
    set +e
    env -u WAYLAND_DISPLAY "$probe" "$(printf %d "$id")"  # an XID: asked of X
    printf '(exit status %d)\n' "$?"
    set -e
  done

echo
if [ -n "${WAYLAND_DISPLAY:-}" ] && wayland-info >/dev/null 2>&1; then
  echo "== ostrel-display-size on Wayland compositor $WAYLAND_DISPLAY"
else
  export XDG_RUNTIME_DIR=$work/runtime WAYLAND_DISPLAY=ostrel-demo
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  echo "== ostrel-display-size on a headless weston ($WAYLAND_DISPLAY; no compositor reachable here)"
  weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --width=1280 --height=720 \
    --transform=rotate-90 --no-config --idle-time=0 >"$work/weston.log" 2>&1 &
  weston_pid=$!
  trap 'kill "$weston_pid" 2>/dev/null; stop_pid_file "${tpm:-/nonexistent}/pid"; stop_pid_file "$work/xserver/pid"; rm -rf "$work"' EXIT
  for _ in $(seq 100); do wayland-info 2>/dev/null | grep -q "'wl_output'" && break; sleep 0.05; done
fi
# Each wl_output by its registry name, as wayland-info lists it.
wayland-info | sed -n "s/.*interface: 'wl_output',.*name: *\([0-9]*\).*/\1/p" |
  while read -r name; do
    printf '\n$ ostrel-display-size %d   # wl_output\n' "$name"
    set +e
    "$probe" "$name"
    printf '(exit status %d)\n' "$?"
    set -e
  done

# Where each display lies, of both servers at once, as a host learns which
# of its displays is which output.
printf '\n$ ostrel-display-list   # the compositor of %s and the X server of %s\n' "$WAYLAND_DISPLAY" "$DISPLAY"
set +e
"$dir/display/ostrel-display-list"
printf '\n(exit status %d)\n' "$?"
set -e
