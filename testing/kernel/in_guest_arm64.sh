#!/usr/bin/env bash
# The arm64 package on the kernel's own TPM stack, run as the first process
# of an arm64 guest (guest.sh with ARCH arm64) on a root of Debian's arm64
# packages (arm64_root.sh): the package installed with dpkg, the TPM the
# vtpm proxy's with swtpm in the guest, and everything asked as a user
# outside tss, on /dev/tpmrm0: create, sign, 8 signs at once, least
# privilege as the kernel sees it, and a TPM that stops answering. Set by
# kernel_test.sh: share (the writable folder: results, status), deb (the
# package). Figures go to $share/figures.txt.
set -uo pipefail
source "$share/common.sh"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
helper=/usr/libexec/ostrel/ostrel-device-key
error_line='Nie udało się użyć klucza urządzenia.'
figure_file=$share/figures.txt
t=$(mktemp -d)
swtpm_pid=
finish() {
  report "kernel $(uname -r) $(uname -m) vtpm" >"$share/report.txt"
  echo $? >"$share/status"
  cat "$share/report.txt"
  sync
  # Powering off waits for a TPM command in flight: the TPM's process goes
  # first.
  [ -z "$swtpm_pid" ] || kill -KILL "$swtpm_pid" 2>/dev/null
  busybox poweroff -f
}
trap finish EXIT
# As a user outside tss: busybox's su, run by root, asks no password and
# gives nobody no supplementary group.
as_user() { su -s "$1" nobody; }
# busybox's date has no %N: bash's own clock.
now_ms() { local us=${EPOCHREALTIME/./}; echo $((10#$us / 1000)); }
figure() { echo "$(uname -r) arm64: $*" | tee -a "$figure_file"; }

# ask N REQUEST: the helper as the user on REQUEST; its answer in $t/N.out,
# its standard error in $t/N.err, "STATUS MILLISECONDS" in $t/N.run.
ask() {
  local start
  start=$(now_ms)
  printf '%s' "$2" | as_user "$helper" >"$t/$1.out" 2>"$t/$1.err"
  echo "$? $(($(now_ms) - start))" >"$t/$1.run"
}
# verifies PUBLIC MESSAGE SIGNATURE (all Base64): whether OpenSSL takes
# SIGNATURE as the ECDSA P-256 SHA-256 signature of MESSAGE under the X9.63
# point PUBLIC.
verifies() {
  local d
  d=$(mktemp -d -p "$t")
  { printf 3059301306072a8648ce3d020106082a8648ce3d030107034200
    printf %s "$1" | base64 -d | xxd -p -c 256; } | xxd -r -p >"$d/public.der"
  printf %s "$2" | base64 -d >"$d/message"
  printf %s "$3" | base64 -d >"$d/signature"
  openssl dgst -sha256 -verify "$d/public.der" -keyform DER -signature "$d/signature" \
    "$d/message" >/dev/null 2>&1
}
# verdict N MESSAGE PUBLIC: right (status 0, a signature that verifies
# under PUBLIC), error (status 1 and exactly the error line) or wrong.
verdict() {
  local status
  read -r status _ <"$t/$1.run"
  if [ "$status" = 0 ] && [ "$(jq -r .publicKey "$t/$1.out" 2>/dev/null)" = "$3" ] &&
     verifies "$3" "$2" "$(jq -r .signature "$t/$1.out")"; then
    echo right
  elif [ "$status" = 1 ] && [ ! -s "$t/$1.out" ] && [ "$(cat "$t/$1.err")" = "$error_line" ]; then
    echo error
  else
    echo wrong
  fi
}

# --- The package, installed by dpkg with its dependencies checked.
start=$(now_ms)
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$t/dpkg.log" 2>&1 && status=0 || status=$?
check "dpkg -i: status, nothing said of dependencies or errors" "0" \
  "$status$(grep -iE 'error|warning|depend' "$t/dpkg.log" | tr '\n' ' ' | sed 's/^/ /')"
figure "dpkg -i: $(($(now_ms) - start)) ms"
check "package: the helper's mode" "root:tss 2755" "$(stat -c '%U:%G %a' "$helper")"
check "package: the programs are arm64's" "AArch64" \
  "$(od -An -tx2 -j18 -N2 "$helper" | tr -d ' ' | sed 's/^00b7$/AArch64/')"

# --- The TPM: swtpm behind the vtpm proxy. The kernel starts the TPM up
# when the proxy's device is made and gives up when that takes too long,
# which an emulated machine may: then swtpm is started again, three times
# at most. tpm-udev's rule, with no udev here, by hand: the resource
# manager's device is tss's.
for attempt in 1 2 3; do
  rm -rf /run/vtpm
  mkdir -p /run/vtpm
  swtpm chardev --vtpm-proxy --tpm2 --tpmstate dir=/run/vtpm >/run/vtpm/log 2>&1 &
  swtpm_pid=$!
  for _ in $(seq 600); do
    [ -e /dev/tpmrm0 ] && break 2
    kill -0 "$swtpm_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "vtpm: attempt $attempt did not make /dev/tpmrm0: $(tr '\n' ' ' </run/vtpm/log)"
  kill -KILL "$swtpm_pid" 2>/dev/null
  wait "$swtpm_pid" 2>/dev/null
  swtpm_pid=
done
chown tss:tss /dev/tpmrm0 && chmod 0660 /dev/tpmrm0
check "the resource manager's device" "tss:tss 660" "$(stat -c '%U:%G %a' /dev/tpmrm0 2>&1)"

# --- create and sign, checked with OpenSSL.
ask create '{"action":"create"}'
key=$(jq -r .key "$t/create.out" 2>/dev/null)
public=$(jq -r .publicKey "$t/create.out" 2>/dev/null)
check "create: status, secure" "0 true" "$(cut -d' ' -f1 "$t/create.run") $(jq -r .secure "$t/create.out" 2>/dev/null)"
check "create: nothing on standard error" "" "$(cat "$t/create.err")"
figure "create, one: $(cut -d' ' -f2 "$t/create.run") ms"
message=$(printf 'a message' | base64)
sign_request="{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}"
ask sign "$sign_request"
check "sign: a signature that verifies" right "$(verdict sign "$message" "$public")"
figure "sign, one: $(cut -d' ' -f2 "$t/sign.run") ms"

# --- 8 signs at once, each of a message of its own.
pids=()
start=$(now_ms)
for i in $(seq 8); do
  head -c 32 /dev/urandom | base64 >"$t/message.$i"
  ask "load.$i" "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$(cat "$t/message.$i")\"}" &
  pids+=($!)
done
wait "${pids[@]}"
all=$(($(now_ms) - start))
right=0 slowest=0
for i in $(seq 8); do
  [ "$(verdict "load.$i" "$(cat "$t/message.$i")" "$public")" = right ] && right=$((right + 1))
  took=$(cut -d' ' -f2 "$t/load.$i.run")
  [ "$took" -gt "$slowest" ] && slowest=$took
done
check "8 signs at once: every one verifies" 8 "$right"
figure "8 signs at once: all in $all ms, the slowest $slowest ms"

# --- Least privilege, as the kernel sees it: the group set aside, the
# device opened with it, the group given up for good, and only then the
# first TPM command and the answer. Traced by root: under an unprivileged
# tracer the kernel would ignore the setgid bit.
user_gid=65534 tss_gid=$(awk -F: '$1 == "tss" { print $3 }' /etc/group)
printf '%s' "$sign_request" |
  strace -f -qq -u nobody -e trace=setresgid,openat,write -o "$t/trace" "$helper" >"$t/traced.out" 2>"$t/traced.err"
joined_trace "$t/trace" >"$t/calls"
line_of() { grep -n -E "$1" "$t/calls" | head -n 1 | cut -d: -f1; }
aside=$(line_of "setresgid\(-1, $user_gid, $tss_gid\) += 0$")
opened=$(line_of 'openat\(AT_FDCWD, "/dev/tpmrm0", O_RDWR.* = [0-9]+$')
given_up=$(line_of "setresgid\($user_gid, $user_gid, $user_gid\) += 0$")
command=$(line_of 'write\([0-9]+, "\\200\\[12]')
answer=$(line_of 'write\([0-9]+, "\{\\"publicKey')
check "least privilege: set aside, opened, given up, first command, answer" yes \
  "$([ -n "$aside" ] && [ -n "$opened" ] && [ -n "$given_up" ] && [ -n "$command" ] && [ -n "$answer" ] &&
     [ "$aside" -lt "$opened" ] && [ "$opened" -lt "$given_up" ] && [ "$given_up" -lt "$command" ] &&
     [ "$command" -lt "$answer" ] && echo yes || { echo "no: $aside $opened $given_up $command $answer"; cat "$t/calls"; })"

# --- The TPM stops answering (its process stopped): each action ends with
# the error line at its limit (5 s), not hung.
kill -STOP "$swtpm_pid"
ask stalled-sign "$sign_request"
read -r status took <"$t/stalled-sign.run"
check "stopped TPM: sign ends with the error line" "1 $error_line" "$status $(cat "$t/stalled-sign.err")"
check "stopped TPM: sign at its limit (5 s; start-up under emulation aside)" yes \
  "$([ "$took" -ge 5000 ] && [ "$took" -lt 8000 ] && echo yes || echo "no: $took ms")"
figure "stopped TPM, sign: status $status after $took ms"
ask stalled-create '{"action":"create"}'
read -r status took <"$t/stalled-create.run"
check "stopped TPM: create ends with the error line" "1 $error_line" "$status $(cat "$t/stalled-create.err")"
check "stopped TPM: create at its limit" yes \
  "$([ "$took" -ge 5000 ] && [ "$took" -lt 8000 ] && echo yes || echo "no: $took ms")"
figure "stopped TPM, create: status $status after $took ms"
kill -CONT "$swtpm_pid"
