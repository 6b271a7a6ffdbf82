#!/usr/bin/env bash
# Builds the binary RPM (ostrel-helpers) with rpmbuild, as Fedora's build
# system would: a source tarball of the working tree, then
# rpm/ostrel-helpers.spec, whose %build and %install run the project's own
# CMake and %check its tests that need no service. Runs rpmlint on it with
# Fedora's view of groups and prints the path of the .rpm as its last line.
# Debian's rpm has an empty package database, so the build requirements
# are not checked here (--nodeps). OSTREL_RPM_DIR picks the folder (default
# build/rpm, build/rpm-aarch64 for aarch64).
#   package-rpm.sh [--arch aarch64]
# With --arch aarch64 (or arm64), the aarch64 RPM, cross-built here with
# the project's toolchain file and Debian's multiarch libraries, stripped by
# the cross binutils, without its tests (they run apart, under emulation).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cross=()
out=${OSTREL_RPM_DIR:-$root/build/rpm}
case "${1:-}" in
  "") ;;
  --arch)
    case "${2:-}" in
      aarch64 | arm64) ;;
      *) echo "usage: package-rpm.sh [--arch aarch64]" >&2; exit 2 ;;
    esac
    cross=(--target aarch64 --nocheck
           --define "ostrel_cross_options -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DBUILD_TESTING=OFF"
           --define "__strip aarch64-linux-gnu-strip" --define "__objdump aarch64-linux-gnu-objdump")
    out=${OSTREL_RPM_DIR:-$root/build/rpm-aarch64}
    ;;
  *) echo "usage: package-rpm.sh [--arch aarch64]" >&2; exit 2 ;;
esac
# The test stage's packages (rpmbuild runs the tests), and the cross
# build's for aarch64.
purposes=(test)
[ ${#cross[@]} -gt 0 ] && purposes+=(arm64)
"$root/scripts/install-deps.sh" "${purposes[@]}"
spec=$root/rpm/ostrel-helpers.spec
name=$(rpmspec -q --srpm --qf '%{name}' "$spec")
version=$(rpmspec -q --srpm --qf '%{version}' "$spec")
rm -rf "$out"
mkdir -p "$out/SOURCES"
# The tree as it is, without build folders, in NAME-VERSION/.
tar -C "$root" --exclude=./build --exclude=./build-\* --exclude=./.git \
  --transform "s,^\.,$name-$version," -czf "$out/SOURCES/$name-$version.tar.gz" .
# As Fedora's rpm: the documentation in a folder named after the package
# alone, and the manual pages compressed (Debian's rpm runs brp-compress,
# a bash script, with sh).
post=$(rpm --eval '%{__os_install_post}' | sed -n 's|^[[:space:]]*\(/usr/lib/rpm/brp-compress\)|bash \1|; /[^[:space:]]/p' |
  paste -sd ';')
# %check runs the tests in rpmbuild's copy of the tree, without the test
# data that CI keeps beside the checkout: not CI's run, so CI's mark goes.
env -u CI rpmbuild -bb --nodeps "${cross[@]}" --define "_topdir $out" --define '_docdir_fmt %%{NAME}' \
  --define "__os_install_post $post" "$spec" >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
rpm=$(ls "$out"/RPMS/*/"$name-$version"-*.rpm)
rpmlint -c "$root/rpm/rpmlint.toml" -r "$root/rpm/ostrel-helpers.rpmlintrc" "$rpm" >&2
echo "$rpm"
