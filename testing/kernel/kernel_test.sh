#!/usr/bin/env bash
# kernel_test.sh KERNEL TPM DEB FOLDER: the tests on the kernel's TPM stack
# (in_guest.sh) in a guest of Debian's kernel KERNEL (6.1, 6.12) with the TPM
# TPM (tis, vtpm), on the package DEB; the guest's console, report and
# figures in FOLDER. Status 0 when every check passed. With
# OSTREL_GUEST_FIGURES=1 the guest also takes the benchmark's figures.
#   kernel_test.sh KERNEL vtpm DEB FOLDER arm64: the arm64 package DEB in an
# arm64 guest (in_guest_arm64.sh), on a root of Debian's arm64 packages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kernel=$1 tpm=$2 deb=$(realpath "$3") share=$4 arch=${5:-amd64}
rm -rf "$share"
mkdir -p "$share"
share=$(cd "$share" && pwd)
script=in_guest.sh
# The arm64 guest's root is not this machine's: what the script sources
# goes with it.
[ "$arch" = arm64 ] && script=in_guest_arm64.sh && cp "$root/scripts/common.sh" "$here/guest_checks.sh" "$share/"
cp "$deb" "$here/$script" "$share/"
# In the guest the share is /share (guest.sh); root and host_share are the
# checkout's and the share's paths here, as the guest also sees them.
cat >"$share/run.sh" <<RUN
export root='$root' host_share='$share' share=/share deb='/share/$(basename "$deb")' tpm='$tpm' figures='${OSTREL_GUEST_FIGURES:-0}'
exec bash '/share/$script' >/share/tests.log 2>&1
RUN
status=0
"$here/guest.sh" "$kernel" "$tpm" "$share" run.sh "${OSTREL_GUEST_SECONDS:-1200}" "$arch" || status=$?
cat "$share/tests.log" 2>/dev/null || true
exit "$status"
