#!/usr/bin/env bash
# Builds the programs and runs them as a host application would.
# ostrel-device-key: creates a key, signs a message with it and verifies the
# signature with OpenSSL, on this machine's TPM where /dev/tpmrm0 is usable,
# otherwise on a software TPM started on loopback for the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
work=$(mktemp -d)
cleanup() {
  "$root/scripts/swtpm.sh" stop "$work/swtpm" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DOSTREL_SERVICE_TESTS=OFF "$@" >/dev/null
  cmake --build "$dir" -j"$(nproc)" --target ostrel-device-key >/dev/null
}

if [ -r /dev/tpmrm0 ] && [ -w /dev/tpmrm0 ]; then
  echo "== ostrel-device-key on this machine's TPM (/dev/tpmrm0)"
  dir=$root/build/release
  build "$dir"
else
  port=${OSTREL_DEMO_SWTPM_PORT:-23250}
  echo "== ostrel-device-key on a software TPM (no usable /dev/tpmrm0 here)"
  dir=$root/build/demo-swtpm
  build "$dir" -DOSTREL_TPM_TCTI="swtpm:host=127.0.0.1,port=$port"
  "$root/scripts/swtpm.sh" start "$work/swtpm" "$port"
fi
helper=$dir/device-key/ostrel-device-key

ask() {  # ask REQUEST: prints the exchange, leaves the answer in $answer
  printf '\n$ printf %%s %s | ostrel-device-key\n' "'$1'"
  set +e
  answer=$(printf '%s' "$1" | "$helper")
  local status=$?
  set -e
  printf '%s\n(exit status %d)\n' "$answer" "$status"
  return "$status"
}

ask '{"action":"create"}'
if [ "$(jq -r .secure <<<"$answer")" != true ]; then
  echo "no secure hardware: nothing to sign with"
  exit 0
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
