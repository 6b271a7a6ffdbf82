#!/usr/bin/env bash
# kernels_test.sh CACHE: kernels.sh asked for one kernel twice at once, into
# CACHE made empty, as ctest starts a kernel's two guests: both runs succeed
# with the same folder, which is whole, and the cache holds one package and
# nothing half made. Then a folder that lost its kernel image (as a run that
# raced another left one) is made again rather than taken for made. CACHE
# is removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=$1
rm -rf "$cache" "$cache".out
mkdir -p "$cache" "$cache".out
export OSTREL_KERNEL_CACHE=$cache
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

"$here/kernels.sh" fetch 6.1 >"$cache.out/1" & first=$!
"$here/kernels.sh" fetch 6.1 >"$cache.out/2" & second=$!
status1=0 status2=0
wait "$first" || status1=$?
wait "$second" || status2=$?
[ "$status1" -eq 0 ] && [ "$status2" -eq 0 ] || fail "statuses $status1 and $status2"
dir=$(cat "$cache.out/1")
[ -n "$dir" ] && [ "$dir" = "$(cat "$cache.out/2")" ] || fail "folders '$dir' and '$(cat "$cache.out/2")'"
# whole DIR: one kernel image with its modules' index.
whole() {
  local version
  version=$(ls "$1/lib/modules" 2>/dev/null) && [ -s "$1/boot/vmlinuz-$version" ] &&
    [ -s "$1/lib/modules/$version/modules.dep" ]
}
whole "$dir" || fail "the folder is not whole: $(ls "$dir" 2>&1 | tr '\n' ' ')"
[ "$(ls "$cache"/*.deb | wc -l)" -eq 1 ] || fail "packages: $(ls "$cache"/*.deb)"
[ -z "$(ls -A "$cache" | grep '^\.work-' || true)" ] || fail "work left: $(ls -A "$cache")"

# Poisoned: the stamp of an older cache and the modules, without boot/.
rm -rf "$dir/boot"
touch "$dir/ready"
again=$("$here/kernels.sh" fetch 6.1) || fail "a fetch over a folder that is not whole failed"
[ "$again" = "$dir" ] || fail "made again as '$again', not '$dir'"
whole "$dir" || fail "the folder was not made again"

rm -rf "$cache" "$cache".out
[ "$failed" -eq 0 ] && echo "two fetches at once: one folder, whole; a folder not whole made again"
exit "$failed"
