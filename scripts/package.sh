#!/usr/bin/env bash
# Builds the binary Debian package (ostrel-helpers) with debhelper from a copy
# of the working tree, runs lintian on it, and prints the path of the .deb as
# its last line. OSTREL_PACKAGE_DIR picks the folder (default build/package,
# build/package-arm64 for arm64).
#   package.sh [--arch arm64]
# With --arch arm64, the arm64 package, cross-built here with Debian's
# multiarch (dpkg-buildpackage -a arm64), without the build's own tests
# (the nocheck profile): the arm64 tests run apart, under emulation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
arch=$(dpkg --print-architecture)
case "${1:-}" in
  "") ;;
  --arch) arch=${2:?usage: package.sh [--arch arm64]} ;;
  *) echo "usage: package.sh [--arch arm64]" >&2; exit 2 ;;
esac
# The test stage's packages (the package's build runs the tests), and the
# cross build's for another architecture.
purposes=(test)
[ "$arch" != "$(dpkg --print-architecture)" ] && purposes+=(arm64)
"$root/scripts/install-deps.sh" "${purposes[@]}"
build_options=(-b -us -uc)
default_out=$root/build/package
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  build_options+=(-a "$arch" -Pnocheck)
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
  default_out=$root/build/package-$arch
fi
out=${OSTREL_PACKAGE_DIR:-$default_out}
rm -rf "$out"
mkdir -p "$out/ostrel-helpers"
# The tree as it is, without build folders.
tar -C "$root" --exclude=./build --exclude=./build-\* --exclude=./.git -cf - . |
  tar -C "$out/ostrel-helpers" -xf -
# The package's own tests run in that copy, which has none of the test
# data that CI keeps beside the checkout (../shared): they are not CI's run
# of the tree's tests, which requires that data, so CI's mark goes.
(cd "$out/ostrel-helpers" && env -u CI dpkg-buildpackage "${build_options[@]}") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
deb=$(ls "$out"/ostrel-helpers_*_"$arch".deb)
lintian --fail-on error --info "$deb" >&2
echo "$deb"
