#!/usr/bin/env bash
# A software TPM to develop a host application and its server against,
# without a TPM of the machine's or root:
#   dev-tpm.sh start   starts swtpm, with EK certificates from a local CA,
#                      and builds a copy of the key helper wired to it
#   dev-tpm.sh stop    stops that swtpm (the folder and its state stay)
# Everything is in one folder, OSTREL_DEV_TPM_DIR (by default
# build/dev-tpm): the TPM's state and sockets (tpm/), the CA of its EK
# certificates (ca/: root.pem, issuercert.pem, from testing/ek-ca.sh), the
# helper's build (build/), and the example server and hosts with the
# package, copied out by examples/install.sh (examples/: made once, kept as
# you change them; remove it for fresh copies). The helper reads no configuration: its TPM
# connection and its modules' paths are fixed when it is built, so it is
# built for this folder's TPM, with the modules of its own build
# (build/testing/ostrel-device-key, as testing/copies.cmake wires the
# tests' copies). A start after a stop takes the same TPM again, with its
# seeds and NV: keys made before it still sign. To begin afresh, stop and
# remove the folder. Once start has printed the helper's path, the helper
# answers at once. OSTREL_DEV_TPM_BUILD_TYPE picks the helper's build type
# (RelWithDebInfo by default). start installs what it needs first
# (install-deps.sh dev).
set -euo pipefail
source "$(dirname "$0")/common.sh"

cmd=${1:-}
dir=$(realpath -m "${OSTREL_DEV_TPM_DIR:-$root/build/dev-tpm}")
tpm=$dir/tpm
ca=$dir/ca
build=$dir/build
helper=$build/testing/ostrel-device-key

case "$cmd" in
start)
  "$root/scripts/install-deps.sh" dev
  mkdir -p "$dir"
  # The helper reaches swtpm over its UNIX socket, whose path the kernel
  # bounds (sun_path, 108 bytes with its NUL).
  if [ ${#tpm} -gt $((107 - 10)) ]; then
    echo "dev-tpm.sh: $dir is too deep a folder for the TPM's socket; set OSTREL_DEV_TPM_DIR to a shorter one" >&2
    exit 1
  fi
  tcti="swtpm:path=$tpm/sock"
  echo "== building the helper for $tcti in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${OSTREL_DEV_TPM_BUILD_TYPE:-RelWithDebInfo}" \
    -DOSTREL_TPM_TCTI="$tcti" -DOSTREL_SERVICE_TESTS=OFF -DOSTREL_BENCH=OFF >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$build" -j"$(nproc)" --target ostrel-device-key >"$dir/build.log" 2>&1 ||
    { tail -n 50 "$dir/build.log" >&2; exit 1; }
  if [ -f "$tpm/tpm2-00.permall" ]; then
    echo "== starting the software TPM in $tpm, with its state" >&2
    "$root/testing/swtpm.sh" restart "$tpm"
  else
    echo "== making the software TPM in $tpm, with EK certificates from the CA in $ca" >&2
    "$root/testing/swtpm.sh" start "$tpm" --endorsed "$ca" "ostrel development"
  fi
  [ -d "$dir/examples" ] || "$root/examples/install.sh" "$dir/examples"
  cat <<EOF

Software TPM: $tpm (stop it with: $root/scripts/dev-tpm.sh stop)
Helper: $helper
EK root: $ca/root.pem
EK intermediate: $ca/issuercert.pem

The key helper for the package's calls (createKey, sign, enroll, activate, certify), as an option:
  deviceKey: '$helper',
The example server, which trusts this TPM's EK certificates, and its host, given the URL that the server prints
(copies of them with the package, in $dir/examples):
  node $dir/examples/server.mjs --root $ca/root.pem --intermediate $ca/issuercert.pem
  node $dir/examples/attest.mjs --device-key $helper --server URL
EOF
  ;;
stop)
  "$root/testing/swtpm.sh" stop "$tpm"
  echo "stopped the software TPM in $tpm" >&2
  ;;
*)
  echo "usage: $0 start | stop   (folder: OSTREL_DEV_TPM_DIR, by default build/dev-tpm)" >&2
  exit 2
  ;;
esac
