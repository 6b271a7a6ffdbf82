#!/usr/bin/env bash
# The helper as the package installs it, setgid tss, used by a user outside
# tss, on a TPM device that only group tss may reach, as the kernel's
# /dev/tpmrm0 is: the TPM proxy's pseudo-terminal (root:tss 0660, in a
# folder root:tss 0750) in front of a software TPM, with a build wired to
# that device, installed by the project's own install rules into a staging
# root.
#   permission_test.sh SOURCE_DIR BUILD_DIR
# What the user runs (the helper, its module, the TPM's device) is staged in
# a folder of its own under /tmp, root-owned and 0755, made for the run and
# removed after it: the user may not be able to enter the folders above the
# checkout (a home folder of mode 0700, say). The build stays in BUILD_DIR.
# Needs root (exit 77, skipped, otherwise).
set -euo pipefail
src=$1
source "$src/scripts/common.sh"
build=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
getent group tss >/dev/null || { echo "skipped: no group tss"; exit 77; }

work=$(mktemp -d /tmp/ostrel-permission.XXXXXX)
tpm=$work/tpm
stage=$work/stage
helper=$stage/libexec/ostrel/ostrel-device-key
proxy_pid=
trap 'dpkg-statoverride --remove "$helper" >/dev/null 2>&1 || true; [ -z "$proxy_pid" ] || kill "$proxy_pid"; "$src/testing/swtpm.sh" stop "$tpm"; rm -rf "$work"' EXIT
chmod 755 "$work"
"$src/testing/swtpm.sh" start "$tpm"

cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SERVICE_TESTS=OFF -DOSTREL_BENCH=ON \
  -DOSTREL_TPM_TCTI="device:$tpm/proxy.dev" -DCMAKE_INSTALL_PREFIX="$stage" >/dev/null
cmake --build "$build" -j"$(nproc)" --target ostrel-device-key-installed ostrel-device-key-modules \
  ostrel-device-key-check ostrel-device-key-no-module tpm_latency_proxy >/dev/null
cmake --install "$build" --component device-key >/dev/null

# The device: the proxy's pseudo-terminal, for group tss alone.
"$build/bench/tpm_latency_proxy" --device "$tpm/sock" "$tpm/proxy.dev" &
proxy_pid=$!
for _ in $(seq 100); do [ -L "$tpm/proxy.dev" ] && break; sleep 0.05; done
chgrp tss "$tpm" "$(readlink "$tpm/proxy.dev")"
chmod 750 "$tpm"
chmod 660 "$(readlink "$tpm/proxy.dev")"
check_command=$stage/bin/ostrel-device-key-check
setgid() { chgrp tss "$helper"; chmod 2755 "$helper"; }

# A library that, wherever it is loaded, says so on standard error and
# leaves a file behind.
mkdir -p "$work/evil"
cat >"$work/evil/evil.c" <<'C'
#include <fcntl.h>
#include <unistd.h>
__attribute__((constructor)) static void evil(void) {
  (void)!write(2, "EVIL\n", 5);
  close(open(EVIL_MARK, O_CREAT | O_WRONLY, 0644));
}
C
cc -shared -fPIC -DEVIL_MARK="\"$work/evil/ran\"" -o "$work/evil/libevil.so" "$work/evil/evil.c"
chmod -R a+rwX "$work/evil"
printf 'this is [not an openssl configuration\n' >"$work/evil/openssl.cnf"
hostile=(LD_PRELOAD="$work/evil/libevil.so" LD_LIBRARY_PATH="$work/evil"
  TSS2_LOG=all+trace TSS2_LOGFILE="$work/evil/tss.log"
  OPENSSL_CONF="$work/evil/openssl.cnf" OPENSSL_MODULES="$work/evil")

# as_user ENV... -- COMMAND...: runs as nobody, in no supplementary group,
# with the environment ENV only; standard error to $work/err.
as_user() {
  local env=()
  while [ "$1" != -- ]; do env+=("$1"); shift; done
  shift
  setpriv --reuid=nobody --regid=nogroup --clear-groups -- env -i "${env[@]}" "$@" 2>"$work/err"
}
# verify ANSWER_OF_SIGN PUBLIC_KEY MESSAGE: whether the signature verifies.
verify() {
  local sig pub
  sig=$(jq -r .signature <<<"$1") pub=$(jq -r .publicKey <<<"$1")
  [ "$pub" = "$2" ] || { echo "other public key"; return; }
  { printf '3059301306072a8648ce3d020106082a8648ce3d030107034200' | xxd -r -p
    base64 -d <<<"$pub"; } >"$work/pub.der"
  base64 -d <<<"$sig" >"$work/sig.der"
  printf %s "$3" >"$work/message"
  openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" 2>/dev/null
  openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig.der" "$work/message" 2>&1
}
# keys ENV...: create, then sign with the new key, as nobody with ENV.
keys() {
  local created key pub signed
  created=$(printf '{"action":"create"}' | as_user "$@" -- "$helper") || true
  check "create answers a key (${label})" "true" "$(jq -r .secure <<<"$created")"
  check "create writes nothing to stderr (${label})" "" "$(cat "$work/err")"
  key=$(jq -r .key <<<"$created") pub=$(jq -r .publicKey <<<"$created")
  signed=$(printf '{"action":"sign","key":"%s","message":"aGVsbG8="}' "$key" |
    as_user "$@" -- "$helper") || true
  check "sign verifies (${label})" "Verified OK" "$(verify "$signed" "$pub" hello)"
  check "sign writes nothing to stderr (${label})" "" "$(cat "$work/err")"
  printf '{"action":"nope"}' | as_user "$@" -- "$helper" >/dev/null && status=0 || status=$?
  check "refusal (${label})" "$(printf '%s\n' "$error_line" | xxd -p | tr -d '\n') 1" \
    "$(xxd -p <"$work/err" | tr -d '\n') $status"
}

setgid
check "installed mode" "root:tss 2755" "$(stat -c '%U:%G %a' "$helper")"
# Every folder above the helper and the module is root's and no one else may
# change it (or, like /tmp, only with the sticky bit, which keeps others from
# renaming what root made there), as for the installed package.
safe_path() {
  local d=$1 bad="" mode
  while d=$(dirname "$d"); do
    [ "$(stat -c %U "$d")" = root ] || bad+=" $d"
    mode=$((8#$(stat -c %a "$d")))
    if [ $((mode & 8#022)) -ne 0 ] && [ $((mode & 8#1000)) -eq 0 ]; then bad+=" $d"; fi
    [ "$d" = / ] && break
  done
  echo "${bad:-safe}"
}
check "folders above the helper" safe "$(safe_path "$helper")"
for module in ostrel-device-key-attestation.so ostrel-device-key-signing.so; do
  check "folders above $module" safe "$(safe_path "$(find "$stage" -name "$module")")"
done
label=setgid keys PATH=/usr/bin:/bin
label="setgid, hostile environment" keys "${hostile[@]}"
check "no file left by the hostile environment" "" "$(ls "$work/evil" | grep -v -e evil.c -e libevil.so -e openssl.cnf || true)"

# The same environment does reach a program that is not setgid.
as_user "${hostile[@]}" -- /bin/true || true
check "the hostile library works where it is allowed" "EVIL" "$(cat "$work/err")"
rm -f "$work/evil/ran"

# The check command, as the user: keys through the setgid helper, and the
# TPM's details only with sudo.
verdict() { local out; out=$(as_user PATH=/usr/bin:/bin -- "$check_command") && status=0 || status=$?
  printf '%s %s' "$status" "$(tail -n 1 <<<"$out")"; }
check "check command, setgid" "0 Verdict: hardware keys are available to this user" "$(verdict)"
check "check command, details need sudo" "TPM details: this user may not ask the TPM; run with sudo for them" \
  "$(as_user PATH=/usr/bin:/bin -- "$check_command" | grep '^TPM details')"

chmod 0755 "$helper"
check "without setgid, no TPM for the user" '{"secure":false}' \
  "$(printf '{"action":"create"}' | as_user PATH=/usr/bin:/bin -- "$helper" || true)"
check "check command, not setgid" "1 Verdict: hardware keys are not available to this user: the helper is not setgid tss" \
  "$(verdict | cut -d'(' -f1 | sed 's/ $//')"
dpkg-statoverride --add root root 0755 "$helper"
check "check command, an override" "1 Verdict: hardware keys are not available to this user: an administrator's dpkg-statoverride" \
  "$(verdict | cut -d'(' -f1 | sed 's/ $//')"
check "check command, the fix" "1" "$(verdict | grep -c "dpkg-statoverride --remove $helper")"
dpkg-statoverride --remove "$helper"

# The order of privileges, traced by root (under an unprivileged tracer the
# kernel would ignore the setgid bit), as the user: tss set aside as the
# effective group first thing, taken up to open the device and given up
# for good (real, effective and saved the user's), all before the first
# read of the request, whose decoding thus never runs with a group it could
# take back; then the TPM's first command and the answer.
user_gid=$(id -g nobody) tss_gid=$(getent group tss | cut -d: -f3)
# traced INPUT PROGRAM: runs PROGRAM as the user under strace, with INPUT;
# its calls in $work/calls, one a line; its status in $status.
traced() {
  printf '%s' "$1" | env -i PATH=/usr/bin:/bin strace -f -qq -u nobody \
    -e trace=setresgid,openat,read,write -o "$work/trace" "$2" >"$work/out" 2>"$work/err" &&
    status=0 || status=$?
  joined_trace "$work/trace" >"$work/calls"
}
line_of() { grep -n -E "$1" "$work/calls" | head -n 1 | cut -d: -f1 || true; }
# in_order LINE...: yes when every line was found, each before the next.
in_order() {
  local previous=0 line
  for line in "$@"; do
    [ -n "$line" ] && [ "$previous" -lt "$line" ] || { echo "no: $*"; cat "$work/calls"; return; }
    previous=$line
  done
  echo yes
}
aside_at() { line_of "setresgid\(-1, $user_gid, $tss_gid\) += 0$"; }
held_at() { line_of "setresgid\(-1, $tss_gid, -1\) += 0$"; }
opened_at() { line_of "openat\(AT_FDCWD, \"$tpm/proxy.dev\", O_RDWR.* = [0-9]+$"; }
given_up_at() { line_of "setresgid\($user_gid, $user_gid, $user_gid\) += 0$"; }
request_at() { line_of 'read\(0, '; }

setgid
created=$(printf '{"action":"create"}' | as_user PATH=/usr/bin:/bin -- "$helper") || true
traced "$(printf '{"action":"sign","key":"%s","message":"aGVsbG8="}' "$(jq -r .key <<<"$created")")" "$helper"
check "traced sign: the answer" "0 Verified OK" \
  "$status $(verify "$(cat "$work/out")" "$(jq -r .publicKey <<<"$created")" hello)"
check "traced sign: set aside, held, opened, given up, the request read, first command, answer" yes \
  "$(in_order "$(aside_at)" "$(held_at)" "$(opened_at)" "$(given_up_at)" "$(request_at)" \
     "$(line_of 'write\([0-9]+, "\\200\\[12]')" "$(line_of 'write\([0-9]+, "\{\\"publicKey')")"
check "traced sign: no setresgid after the request is read" "" \
  "$(tail -n +"$(request_at)" "$work/calls" | grep setresgid || true)"

# A copy whose module is not there, setgid tss too: the same order, and
# the error line after it.
no_module=$stage/libexec/ostrel/ostrel-device-key-no-module
cp "$build/testing/ostrel-device-key-no-module" "$no_module"
chgrp tss "$no_module"
chmod 2755 "$no_module"
traced '{"action":"create"}' "$no_module"
check "no module: the error line" "$(printf '%s\n' "$error_line" | xxd -p | tr -d '\n') 1 " \
  "$(xxd -p <"$work/err" | tr -d '\n') $status $(cat "$work/out")"
check "no module: set aside, held, opened, given up, the request read, the error line" yes \
  "$(in_order "$(aside_at)" "$(held_at)" "$(opened_at)" "$(given_up_at)" "$(request_at)" \
     "$(line_of 'write\([0-9]+, "Nie uda.* = 43$')")"

report "permission test"
