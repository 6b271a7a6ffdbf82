#!/usr/bin/env bash
# Reads the hardening of ELF files from the files themselves, as
# hardening-check does, and fails when one lacks what the project's
# optimised builds give them (cmake/hardening.cmake):
#   PIE          an executable is position-independent (ELF type DYN, with
#                PIE in DT_FLAGS_1); a shared object is so by nature
#   RELRO        a GNU_RELRO program header
#   BIND_NOW     BIND_NOW in DT_FLAGS or NOW in DT_FLAGS_1: with RELRO, the
#                whole GOT read-only after start-up
#   stack        the stack protector's __stack_chk_fail imported
#   fortify      a fortified libc call (__*_chk) imported. A file that
#                imports no libc function that has a fortified variant has
#                none to fortify: that is reported as such and not failed;
#                one that imports only the plain variants fails.
#   branch       on aarch64: return addresses signed (PAC: paciasp in the
#                code, which -mbranch-protection=standard puts in every
#                function that saves one); BTI is told as marked or not, and
#                not failed: the linker marks a file only when every object
#                in it is marked, and Debian 12's C start files are not.
# Files of either machine are read the same way, here: an arm64 build's
# too (its disassembler is binutils-aarch64-linux-gnu's).
#   check-hardening.sh FILE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-hardening.sh FILE..." >&2; exit 2; }
# The C library that programs here load (read whole: a reader that stops
# early would end its writer with SIGPIPE), or the arm64 one of multiarch.
host_libc=$(ldd /bin/sh | awk '/libc\.so/ { print $3 }')
# fortifiable LIBC: the libc functions that have a fortified variant, memcpy
# for __memcpy_chk.
fortifiable() {
  readelf --dyn-syms -W "$1" | awk '$7 != "UND" { print $8 }' | sed -n 's/^__\(.*\)_chk@.*$/\1/p' | sort -u
}
status=0
for file in "$@"; do
  report=()
  fail() { report+=("$1: no${2:+ ($2)}"); status=1; }
  pass() { report+=("$1: ${2:-yes}"); }
  headers=$(readelf -hlW "$file")
  libc=$host_libc
  aarch64=0
  if grep -qE 'Machine:[[:space:]]*AArch64' <<<"$headers"; then
    aarch64=1
    [ "$(uname -m)" = aarch64 ] || libc=/lib/aarch64-linux-gnu/libc.so.6
  fi
  mapfile -t fortifiable < <(fortifiable "$libc")
  dynamic=$(readelf -dW "$file")
  imports=$(readelf --dyn-syms -W "$file" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  if grep -q 'Requesting program interpreter' <<<"$headers"; then
    if grep -q 'Type:[[:space:]]*DYN' <<<"$headers" && grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic"; then
      pass PIE
    else
      fail PIE "not position-independent"
    fi
  else
    pass PIE "shared object"
  fi
  grep -q 'GNU_RELRO' <<<"$headers" && pass RELRO || fail RELRO
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW|\(BIND_NOW\)' <<<"$dynamic" && pass BIND_NOW || fail BIND_NOW
  grep -qx '__stack_chk_fail' <<<"$imports" && pass stack || fail stack "__stack_chk_fail not imported"
  fortified=$(grep -E '^__.+_chk$' <<<"$imports" | grep -vx '__stack_chk_fail' | tr '\n' ' ' || true)
  plain=$(grep -xF -f <(printf '%s\n' "${fortifiable[@]}") <<<"$imports" | tr '\n' ' ' || true)
  if [ -n "$fortified" ]; then
    pass fortify "yes (${fortified% })"
  elif [ -n "$plain" ]; then
    fail fortify "only plain calls: ${plain% }"
  else
    pass fortify "no fortifiable libc calls"
  fi
  if [ "$aarch64" -eq 1 ]; then
    objdump=objdump
    [ "$(uname -m)" = aarch64 ] || objdump=aarch64-linux-gnu-objdump
    signed=$("$objdump" -d --no-show-raw-insn "$file" | grep -cw paciasp || true)
    bti=unmarked
    readelf -nW "$file" | grep -q 'AArch64 feature:.*BTI' && bti=marked
    [ "$signed" -gt 0 ] && pass branch "PAC in $signed functions, BTI $bti" ||
      fail branch "no signed return address"
  fi
  printf '%s: %s\n' "$file" "$(IFS=';'; echo "${report[*]}" | sed 's/;/; /g')"
done
exit "$status"
