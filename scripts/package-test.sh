#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine as an administrator
# would: installs it, checks the modes, runs the installed programs as a user
# outside group tss, removes and purges it, and does the same again under a
# dpkg-statoverride made before installing. Needs root; leaves the machine as
# it found it.
set -euo pipefail
source "$(dirname "$0")/common.sh"
deb=$("$root/scripts/package.sh" | tail -n 1)
helper=/usr/libexec/ostrel/ostrel-device-key
probe=/usr/libexec/ostrel/ostrel-display-size
check_command=/usr/bin/ostrel-device-key-check
module=$(dpkg-deb -c "$deb" | awk '/ostrel-device-key-tpm.so$/ { sub(/^\./, "", $6); print $6 }')
error_line='Nie udało się użyć klucza urządzenia.'
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
mode() { stat -c '%U:%G %a' "$1"; }
install_deb() { DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null; }
purge() { dpkg --purge ostrel-helpers >/dev/null; }

dpkg-query -W ostrel-helpers >/dev/null 2>&1 && purge
dpkg-statoverride --list "$helper" >/dev/null && dpkg-statoverride --remove "$helper"

install_deb
check "helper mode" "root:tss 2755" "$(mode "$helper")"
check "probe mode" "root:root 755" "$(mode "$probe")"
check "module mode" "root:root 644" "$(mode "$module")"
check "manual page" "0" "$(man -w ostrel-device-key >/dev/null 2>&1; echo $?)"
# No TPM on this machine: a user outside tss is told that there is none.
check "create as a user" '{"secure":false} 0' "$(printf '{"action":"create"}' | as_user "$helper"; echo " $?")"
check "refusal as a user" "$(printf '%s\n' "$error_line" | xxd -p | tr -d "\n") 1" \
  "$(printf '{"action":"nope"}' | as_user "$helper" 2>&1 >/dev/null | xxd -p | tr -d "\n"; echo " ${PIPESTATUS[1]}")"
check "probe without a display" " 1" "$(as_user env -u DISPLAY "$probe" 78 2>&1; echo " $?")"
# The check command, on PATH, says so to a person, with the reason.
check "check command installed" "root:root 755" "$(mode "$check_command")"
check "check command's manual page" "0" "$(man -w ostrel-device-key-check >/dev/null 2>&1; echo $?)"
check "check command without a TPM: status, no TPM as the reason" "1 yes" \
  "$(out=$(as_user "$check_command") && s=0 || s=$?
     tail -n 1 <<<"$out" | grep -q '^Verdict: hardware keys are not available to this user: no TPM at /dev/tpmrm0' &&
       echo "$s yes" || echo "$s no: $out")"

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ostrel-helpers >/dev/null
check "removed" "gone gone gone gone" "$( for f in "$helper" "$probe" "$module" "$check_command"; do [ -e "$f" ] && echo -n "there " || echo -n "gone "; done | sed 's/ $//')"
check "no folders left" "gone gone" "$( for d in /usr/libexec/ostrel "$(dirname "$module")"; do [ -e "$d" ] && echo -n "there " || echo -n "gone "; done | sed 's/ $//')"
purge
check "purged" "no" "$(dpkg-query -W -f='${db:Status-Status}' ostrel-helpers 2>/dev/null | grep -q installed && echo yes || echo no)"

# An administrator's override, made before installing, wins.
dpkg-statoverride --add root root 0755 "$helper"
install_deb
check "helper mode under an override" "root:root 755" "$(mode "$helper")"
dpkg-reconfigure ostrel-helpers
check "after reconfiguring" "root:root 755" "$(mode "$helper")"
purge
dpkg-statoverride --remove "$helper"

report "package test"
