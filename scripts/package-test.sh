#!/usr/bin/env bash
# Builds the Debian package and the RPM and tries each on this machine as an
# administrator would, one after the other: installs it, checks the files,
# their modes and their hardening, runs the installed programs as a user
# outside group tss, removes it and checks that nothing is left. The .deb
# also under a dpkg-statoverride made before installing. Then the arm64
# .deb and the aarch64 RPM, cross-built, against the amd64 ones, and the
# arm64 .deb in guests of Debian's arm64 kernels. Needs root; leaves the
# machine as it found it.
#   OSTREL_DEB=FILE: the amd64 .deb that package.sh made of this tree
# already (CI's, made by the test command's kernel_package test), checked
# with lintian here in place of being built again.
set -euo pipefail
source "$(dirname "$0")/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "${OSTREL_DEB:-}" ]; then
  deb=$(realpath "$OSTREL_DEB")
  lintian --fail-on error --info "$deb" >&2
else
  deb=$("$root/scripts/package.sh" | tail -n 1)
fi
rpm_file=$("$root/scripts/package-rpm.sh" | tail -n 1)
helper=/usr/libexec/ostrel/ostrel-device-key
probe=/usr/libexec/ostrel/ostrel-display-size
list=/usr/libexec/ostrel/ostrel-display-list
check_command=/usr/bin/ostrel-device-key-check
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
mode() { stat -c '%U:%G %a' "$1"; }
install_deb() { DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/dev/null; }
purge() { dpkg --purge ostrel-helpers >/dev/null; }
# The RPM database of Debian's rpm knows none of the system's packages.
install_rpm() { rpm -i --nodeps "$rpm_file"; }
erase_rpm() { rpm -e --nodeps ostrel-helpers; }

# installed KIND MODULE NODE: the installed package of KIND (deb or rpm),
# with its attestation module at MODULE and its Node.js package in NODE, as a user
# outside tss meets it.
installed() {
  local kind=$1 module=$2 node=$3
  check "$kind: helper mode" "root:tss 2755" "$(mode "$helper")"
  check "$kind: probe mode" "root:root 755" "$(mode "$probe")"
  check "$kind: list mode" "root:root 755" "$(mode "$list")"
  check "$kind: module mode" "root:root 644" "$(mode "$module")"
  check "$kind: signing module mode" "root:root 644" "$(mode "${module%/*}/ostrel-device-key-signing.so")"
  check "$kind: check command mode" "root:root 755" "$(mode "$check_command")"
  for page in ostrel-device-key ostrel-device-key-check ostrel-display-size ostrel-display-list; do
    check "$kind: manual page $page" "0" "$(man -w "$page" >/dev/null 2>&1; echo $?)"
  done
  check "$kind: hardened" "0" \
    "$("$root/scripts/check-hardening.sh" "$helper" "$module" "${module%/*}/ostrel-device-key-signing.so" \
      "$probe" "$list" "$check_command" >&2; echo $?)"
  # No TPM on this machine: a user outside tss is told that there is none.
  check "$kind: create as a user" '{"secure":false} 0' \
    "$(printf '{"action":"create"}' | as_user "$helper"; echo " $?")"
  check "$kind: refusal as a user" "$(printf '%s\n' "$error_line" | xxd -p | tr -d "\n") 1" \
    "$(printf '{"action":"nope"}' | as_user "$helper" 2>&1 >/dev/null | xxd -p | tr -d "\n"; echo " ${PIPESTATUS[1]}")"
  check "$kind: probe without a display" " 1" "$(as_user env -u DISPLAY "$probe" 78 2>&1; echo " $?")"
  check "$kind: list without a display" " 1" "$(as_user env -u DISPLAY -u WAYLAND_DISPLAY "$list" 2>&1; echo " $?")"
  # The Node.js package, by require and by import, on the installed helpers.
  check "$kind: Node.js package" "attestation.cjs attestation.d.ts attestation.mjs certificates.cjs completion.cjs deadline.cjs failure.cjs index.cjs index.d.ts index.mjs jose.cjs makers.cjs matching.cjs package.json roca.cjs tpm-makers tpm_public.cjs" "$(ls "$node" | sort | tr '\n' ' ' | sed 's/ $//')"
  # The makers' certificates once, in /usr/share/ostrel, where the Node.js
  # package's link finds them.
  check "$kind: TPM makers' certificates, as the Node.js package finds them" \
    "$(ls "$root/node/tpm-makers"/roots/*.pem | wc -l) $(ls "$root/node/tpm-makers"/intermediates/*.pem | wc -l) $(ls "$root/node/tpm-makers"/roots/*.pem | wc -l) $(ls "$root/node/tpm-makers"/intermediates/*.pem | wc -l) sources.json" \
    "$(ls /usr/share/ostrel/tpm-makers/roots/*.pem | wc -l) $(ls /usr/share/ostrel/tpm-makers/intermediates/*.pem | wc -l) $(as_user node -e "const a = require('$node/attestation.cjs'); console.log(a.tpmMakers.length, a.tpmMakerIntermediates.length)" 2>&1) $(ls /usr/share/ostrel/tpm-makers/ | grep -x sources.json)"
  check "$kind: Node.js package, CommonJS" "$list" \
    "$(as_user node -e "console.log(require('$node').installed.displayList)" 2>&1)"
  check "$kind: Node.js package, ES module, no secure hardware" "null" \
    "$(as_user node --input-type=module -e "import { createKey } from '$node/index.mjs'; console.log(await createKey())" 2>&1)"
  check "$kind: Node.js package, enroll without secure hardware, and the verifier" "null function function" \
    "$(as_user node --input-type=module -e "import { enroll } from '$node/index.mjs';
       import { startEnrollment, verifyCertification } from '$node/attestation.mjs';
       console.log(await enroll(), typeof startEnrollment, typeof verifyCertification)" 2>&1)"
  # The check command, on PATH, says so to a person, with the reason.
  check "$kind: check command without a TPM: status, no TPM as the reason" "1 yes" \
    "$(out=$(as_user "$check_command") && s=0 || s=$?
       tail -n 1 <<<"$out" | grep -q '^Verdict: hardware keys are not available to this user: no TPM at /dev/tpmrm0' &&
         echo "$s yes" || echo "$s no: $out")"
}
# removed KIND MODULE NODE: nothing of the package is left.
removed() {
  local kind=$1 module=$2 node=$3
  check "$kind: removed" "gone gone gone gone gone" "$( for f in "$helper" "$probe" "$list" "$module" "$check_command"; do [ -e "$f" ] && echo -n "there " || echo -n "gone "; done | sed 's/ $//')"
  check "$kind: no folders left" "gone gone gone gone" "$( for d in /usr/libexec/ostrel "$(dirname "$module")" "$node" /usr/share/ostrel; do [ -e "$d" ] && echo -n "there " || echo -n "gone "; done | sed 's/ $//')"
}

dpkg-query -W ostrel-helpers >/dev/null 2>&1 && purge
rpm -q ostrel-helpers >/dev/null 2>&1 && erase_rpm
dpkg-statoverride --list "$helper" >/dev/null && dpkg-statoverride --remove "$helper"

# The .deb.
module=$(dpkg-deb -c "$deb" | awk '/ostrel-device-key-attestation.so$/ { sub(/^\./, "", $6); print $6 }')
install_deb
installed deb "$module" /usr/share/nodejs/ostrel-helpers
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ostrel-helpers >/dev/null
removed deb "$module" /usr/share/nodejs/ostrel-helpers
purge
check "deb: purged" "no" "$(dpkg-query -W -f='${db:Status-Status}' ostrel-helpers 2>/dev/null | grep -q installed && echo yes || echo no)"

# An administrator's override, made before installing, wins.
dpkg-statoverride --add root root 0755 "$helper"
install_deb
check "deb: helper mode under an override" "root:root 755" "$(mode "$helper")"
dpkg-reconfigure ostrel-helpers
check "deb: after reconfiguring" "root:root 755" "$(mode "$helper")"
purge
dpkg-statoverride --remove "$helper"

# The .rpm, on its own.
module=$(rpm -qlp "$rpm_file" | grep 'ostrel-device-key-attestation.so$')
install_rpm
check "rpm: the package's files" "$(rpm -qlp "$rpm_file" | sort | tr '\n' ' ')" \
  "$(rpm -ql ostrel-helpers | sort | tr '\n' ' ')"
installed rpm "$module" /usr/lib/node_modules/ostrel-helpers
erase_rpm
removed rpm "$module" /usr/lib/node_modules/ostrel-helpers
check "rpm: erased" "no" "$(rpm -q ostrel-helpers >/dev/null 2>&1 && echo yes || echo no)"
check "rpm: no documentation left" "gone gone" "$( for d in /usr/share/doc/ostrel-helpers /usr/share/licenses/ostrel-helpers; do [ -e "$d" ] && echo -n "there " || echo -n "gone "; done | sed 's/ $//')"

# The arm64 .deb, installed here as a foreign architecture's package (apt,
# with its :arm64 dependencies): the same files, owners and modes as amd64's
# with arm64's programs, hardened, and the Node.js package's paths to them;
# its programs run in the guests of Debian's arm64 kernels.
echo "== amd64 packages: $SECONDS s"
start=$SECONDS
deb_arm64=$("$root/scripts/package.sh" --arch arm64 | tail -n 1)
module=$(dpkg-deb -c "$deb_arm64" | awk '/ostrel-device-key-attestation.so$/ { sub(/^\./, "", $6); print $6 }')
check "arm64 deb: the module's multiarch folder" /usr/lib/aarch64-linux-gnu/ostrel/ostrel-device-key-attestation.so "$module"
check "arm64 deb: the signing module beside it" yes \
  "$(dpkg-deb -c "$deb_arm64" | awk '$6 == "./usr/lib/aarch64-linux-gnu/ostrel/ostrel-device-key-signing.so" { found = 1 }
    END { print found ? "yes" : "no" }')"
check "arm64 deb: the files, owners and modes of the amd64 one" \
  "$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sed 's/x86_64-linux-gnu/MULTIARCH/')" \
  "$(dpkg-deb -c "$deb_arm64" | awk '{ print $1, $2, $6 }' | sed 's/aarch64-linux-gnu/MULTIARCH/')"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb_arm64" >/dev/null
check "arm64 deb: installed" arm64 "$(dpkg-query -W -f='${Architecture}' ostrel-helpers)"
check "arm64 deb: modes" "root:tss 2755 root:root 755 root:root 755 root:root 644 root:root 755" \
  "$(for f in "$helper" "$probe" "$list" "$module" "$check_command"; do echo -n "$(mode "$f") "; done | sed 's/ $//')"
check "arm64 deb: hardened" "0" \
  "$("$root/scripts/check-hardening.sh" "$helper" "$module" "$probe" "$list" "$check_command" >&2; echo $?)"
check "arm64 deb: the Node.js package's programs, arm64's" "$helper AArch64;$probe AArch64;$list AArch64;" \
  "$(node -e "const { installed } = require('/usr/share/nodejs/ostrel-helpers');
       for (const p of [installed.deviceKey, installed.displaySize, installed.displayList]) console.log(p)" |
     while read -r p; do echo -n "$p $(readelf -h "$p" 2>/dev/null | awk '/Machine:/ { print $2 }');"; done)"
purge
removed "arm64 deb" "$module" /usr/share/nodejs/ostrel-helpers
# The aarch64 RPM, cross-built: the x86_64 one's files, owners and modes
# (but for the build IDs), hardened, unpacked here (Debian's rpm would not
# install another machine's package).
echo "== the arm64 .deb: $((SECONDS - start)) s"
start=$SECONDS
rpm_aarch64=$("$root/scripts/package-rpm.sh" --arch aarch64 | tail -n 1)
dump() { rpm -qlp --dump "$1" | awk '$1 !~ /^\/usr\/lib\/.build-id\// { print $1, $5, $6, $7 }'; }
check "aarch64 rpm: the files, owners and modes of the x86_64 one" "$(dump "$rpm_file")" "$(dump "$rpm_aarch64")"
mkdir "$work/rpm-aarch64"
(cd "$work/rpm-aarch64" && rpm2cpio "$rpm_aarch64" | cpio -idm --quiet)
check "aarch64 rpm: hardened" "0" \
  "$(cd "$work/rpm-aarch64" && "$root/scripts/check-hardening.sh" ./usr/libexec/ostrel/* ./usr/lib64/ostrel/*.so \
       ./usr/bin/ostrel-device-key-check >&2; echo $?)"
echo "== the aarch64 RPM: $((SECONDS - start)) s"
# The two guests at once: each is one emulating thread.
declare -A guests
start=$SECONDS
for kernel in 6.1 6.12; do
  "$root/testing/kernel/kernel_test.sh" "$kernel" vtpm "$deb_arm64" "$work/guest-arm64-$kernel" arm64 \
    >"$work/guest-arm64-$kernel.log" 2>&1 &
  guests[$kernel]=$!
done
for kernel in 6.1 6.12; do
  wait "${guests[$kernel]}" && status=0 || status=$?
  grep -E '^(FAILED|kernel )| arm64: ' "$work/guest-arm64-$kernel.log" | sed "s/^/arm64 guest $kernel: /" || true
  check "arm64 guest of Debian's kernel $kernel: the package on the kernel's TPM stack" 0 "$status"
done
echo "== the arm64 guests, both at once: $((SECONDS - start)) s"

report "package test"
