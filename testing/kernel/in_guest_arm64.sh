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
figure() { echo "$(uname -r) arm64: $*" | tee -a "$figure_file"; }
source "$share/guest_checks.sh"

# --- The package, installed by dpkg with its dependencies checked.
start=$(now_ms)
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$t/dpkg.log" 2>&1 && status=0 || status=$?
check "dpkg -i: status, nothing said of dependencies or errors" "0" \
  "$status$(grep -iE 'error|warning|depend' "$t/dpkg.log" | tr '\n' ' ' | sed 's/^/ /')"
figure "dpkg -i: $(($(now_ms) - start)) ms"
check "package: the helper's mode" "root:tss 2755" "$(stat -c '%U:%G %a' "$helper")"
check "package: the programs are arm64's" "AArch64" \
  "$(od -An -tx2 -j18 -N2 "$helper" | tr -d ' ' | sed 's/^00b7$/AArch64/')"

# --- The TPM: swtpm behind the vtpm proxy (start_vtpm). tpm-udev's rule,
# with no udev here, by hand: the resource manager's device is tss's.
start_vtpm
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
read -r right _ _ _ slowest all < <(signs 8 "$key" "$public")
check "8 signs at once: every one verifies" 8 "$right"
figure "8 signs at once: all in $all ms, the slowest $slowest ms"

# --- Least privilege, as the kernel sees it.
least_privilege "$sign_request" 65534 "$(awk -F: '$1 == "tss" { print $3 }' /etc/group)"

# --- The TPM stops answering (its process stopped): each action ends with
# the error line at its limit (5 s), not hung.
kill -STOP "$swtpm_pid"
for action in sign create; do
  request=$sign_request
  [ "$action" = create ] && request='{"action":"create"}'
  ask "stalled-$action" "$request"
  read -r status took <"$t/stalled-$action.run"
  check "stopped TPM: $action ends with the error line" "1 $error_line" "$status $(cat "$t/stalled-$action.err")"
  check "stopped TPM: $action at its limit (5 s; start-up under emulation aside)" yes \
    "$([ "$took" -ge 5000 ] && [ "$took" -lt 8000 ] && echo yes || echo "no: $took ms")"
  figure "stopped TPM, $action: status $status after $took ms"
done
kill -CONT "$swtpm_pid"
