#!/usr/bin/env bash
# Builds the binary Debian package (ostrel-helpers) with debhelper from a copy
# of the working tree, runs lintian on it, and prints the path of the .deb as
# its last line. OSTREL_PACKAGE_DIR picks the folder (default build/package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
out=${OSTREL_PACKAGE_DIR:-$root/build/package}
rm -rf "$out"
mkdir -p "$out/ostrel-helpers"
# The tree as it is, without build folders.
tar -C "$root" --exclude=./build --exclude=./build-\* --exclude=./.git -cf - . |
  tar -C "$out/ostrel-helpers" -xf -
(cd "$out/ostrel-helpers" && dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
deb=$(ls "$out"/ostrel-helpers_*.deb)
lintian --fail-on error --info "$deb" >&2
echo "$deb"
