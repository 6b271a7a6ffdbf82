#!/usr/bin/env bash
# Fails when the shell scripts' error line (scripts/common.sh's error_line)
# is not the helper's (device-key/error_line.h's kErrorLine, a C++ literal
# with \u escapes, read here as bash's printf reads the same escapes) with
# its line feed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
export LC_ALL=C.UTF-8
# The literal's pieces, from "kErrorLine =" to its ";", joined.
literal=$(awk '/kErrorLine =/ { inside = 1 }
               inside { while (match($0, /"[^"]*"/)) { printf "%s", substr($0, RSTART + 1, RLENGTH - 2); $0 = substr($0, RSTART + RLENGTH) } }
               inside && /;/ { exit }' device-key/error_line.h)
[ -n "$literal" ] || { echo "error line: no kErrorLine in device-key/error_line.h"; exit 1; }
cpp=$(printf '%b.' "$literal")
cpp=${cpp%.}
if [ "$cpp" != "$error_line"$'\n' ]; then
  echo "error line: device-key/error_line.h says [$cpp], scripts/common.sh [$error_line]"
  exit 1
fi
echo "error line: scripts/common.sh's is device-key/error_line.h's"
