#!/usr/bin/env bash
# The hardening of the built programs and module, read from their ELF files,
# and the reader itself held to files whose answers are known: a program
# built without any hardening fails on every property, and one that makes no
# fortifiable call is reported as such.
#   check-hardening-test.sh FILE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

out=$("$here/../scripts/check-hardening.sh" "$@") && status=0 || status=$?
printf '%s\n' "$out"
check "the built files are hardened" 0 "$status"

cat >"$work/plain.c" <<'C'
#include <stdio.h>
#include <string.h>
int main(int argc, char** argv) {
  char buffer[64];
  strcpy(buffer, argv[argc - 1]);
  printf("%s\n", buffer);
  return 0;
}
C
cc -O0 -fno-stack-protector -no-pie -fno-pie -Wl,-z,norelro -Wl,-z,lazy -o "$work/plain" "$work/plain.c"
line=$("$here/../scripts/check-hardening.sh" "$work/plain") && status=0 || status=$?
check "an unhardened program fails" 1 "$status"
for property in "PIE: no" "RELRO: no" "BIND_NOW: no" "stack: no" "fortify: no (only plain calls:"; do
  check "an unhardened program: $property" yes "$(grep -qF "$property" <<<"$line" && echo yes || echo "no: $line")"
done

printf 'int main(void) { return 0; }\n' >"$work/empty.c"
cc -O2 -fstack-protector-all -fPIE -pie -Wl,-z,relro,-z,now -o "$work/empty" "$work/empty.c"
line=$("$here/../scripts/check-hardening.sh" "$work/empty") && status=0 || status=$?
check "nothing to fortify is no failure" 0 "$status"
check "nothing to fortify is reported as such" yes \
  "$(grep -qF "fortify: no fortifiable libc calls" <<<"$line" && echo yes || echo "no: $line")"

# The same unhardened program for arm64, where the cross compiler is here:
# besides the rest, no signed return address.
if command -v aarch64-linux-gnu-gcc >/dev/null; then
  aarch64-linux-gnu-gcc -O0 -fno-stack-protector -mbranch-protection=none -no-pie -fno-pie \
    -Wl,-z,norelro -Wl,-z,lazy -o "$work/plain-arm64" "$work/plain.c"
  line=$("$here/../scripts/check-hardening.sh" "$work/plain-arm64") && status=0 || status=$?
  check "an unhardened arm64 program fails" 1 "$status"
  for property in "PIE: no" "RELRO: no" "BIND_NOW: no" "stack: no" "fortify: no (only plain calls:" "branch: no"; do
    check "an unhardened arm64 program: $property" yes \
      "$(grep -qF "$property" <<<"$line" && echo yes || echo "no: $line")"
  done
fi

report "hardening"
