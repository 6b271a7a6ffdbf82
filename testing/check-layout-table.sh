#!/usr/bin/env bash
# Fails when the README's Layout table is not the table of
# testing/include-rules.md, line for line: the README shows the rules that
# testing/check-includes.sh holds, not a copy of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
# table FILE [HEADING]: the first table of FILE, after HEADING if given.
table() {
  awk -v heading="${2:-}" '
    heading != "" && !seen { if ($0 == heading) seen = 1; next }
    /^\|/ { print; inside = 1; next }
    inside { exit }' "$1"
}
if ! diff -u --label "testing/include-rules.md" --label "README.md (## Layout)" \
       <(table testing/include-rules.md) <(table README.md '## Layout'); then
  echo "layout: the README's Layout table differs from testing/include-rules.md"
  exit 1
fi
[ -n "$(table README.md '## Layout')" ] || { echo "layout: README.md has no table under ## Layout"; exit 1; }
echo "layout: the README's Layout table is testing/include-rules.md's"
