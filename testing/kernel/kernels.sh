#!/usr/bin/env bash
# kernels.sh fetch NAME: the Debian kernel NAME ("6.1", Debian 12's own, or
# "6.12", the newer kernel that Debian 12's security updates carry), taken
# from Debian's archive as its package and unpacked into the cache
# (OSTREL_KERNEL_CACHE, default /var/cache/ostrel-kernels), where it stays
# between runs. Prints the unpacked folder: boot/vmlinuz-VERSION and
# lib/modules/VERSION with its modules.dep.
#
# Any number of runs may ask at once (ctest starts the guests of a kernel
# together): one lock for each kernel makes the first fetch and unpack it
# while the others wait, and they then find it made. A package is
# downloaded, and a folder unpacked, beside its place and moved there only
# once whole, so an interrupted run leaves nothing that a later one takes
# for made; a folder in its place that is not whole is made again.
#
# kernels.sh fetch NAME arm64: the same for Debian's arm64 kernel, from the
# arm64 architecture of the same archive (install-deps.sh adds it).
set -euo pipefail
cache=${OSTREL_KERNEL_CACHE:-/var/cache/ostrel-kernels}
[ "${1:-}" = fetch ] && [ -n "${2:-}" ] || { echo "usage: $0 fetch 6.1|6.12 [arm64]" >&2; exit 2; }
arch=${3:-amd64}
case $2 in
  6.1) meta=linux-image-$arch ;;
  6.12) meta=linux-image-6.12-$arch ;;
  *) echo "$0: no such kernel: $2" >&2; exit 2 ;;
esac
case $arch in
  amd64) name=$2 ;;
  arm64) name=$2-arm64 meta=$meta:arm64 ;;
  *) echo "$0: no such architecture: $arch" >&2; exit 2 ;;
esac
mkdir -p "$cache"
exec 9>"$cache/.lock-$name"
flock 9
# What a run that was killed left of its work on this kernel.
rm -rf "$cache/.work-$name-"*
work=$(mktemp -d "$cache/.work-$name-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The package that the meta-package names today; offline, the newest one
# cached for NAME.
named() {
  apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}' | sed "s/:$arch\$//"
}
# fetch: downloads $package into the cache, whole or not at all.
fetch() {
  [ -n "$package" ] || return 1
  rm -rf "$work/download" && mkdir "$work/download"
  (cd "$work/download" && apt-get download "$package:$arch" >/dev/null 2>&1) || return 1
  local got
  for got in "$work/download"/*.deb; do
    dpkg-deb --info "$got" >/dev/null 2>&1 || return 1
    mv "$got" "$cache/"
  done
}
# whole DIR: whether DIR holds one kernel image and its modules' index.
whole() {
  local versions
  versions=$(ls "$1/lib/modules" 2>/dev/null) || return 1
  [ -n "$versions" ] && [ "$(printf '%s\n' "$versions" | wc -l)" -eq 1 ] &&
    [ -s "$1/boot/vmlinuz-$versions" ] && [ -s "$1/lib/modules/$versions/modules.dep" ]
}

package=$(named)
if ! ls "$cache/${package:-none}"_*.deb >/dev/null 2>&1 && ! fetch; then
  # Lists older than the archive: read them anew once.
  apt-get update -q >/dev/null 2>&1 || true
  package=$(named)
  fetch || true
fi
deb=$(ls -t "$cache/${package:-linux-image-$2}"*_"$arch".deb 2>/dev/null | head -n 1 || true)
[ -n "$deb" ] || { echo "$0: kernel $2 not in Debian's archive or the cache" >&2; exit 1; }
dir=${deb%.deb}
if ! whole "$dir"; then
  rm -rf "$dir"
  dpkg-deb -x "$deb" "$work/unpacked"
  version=$(ls "$work/unpacked/lib/modules")
  depmod -b "$work/unpacked" "$version"
  whole "$work/unpacked" || { echo "$0: $deb holds no kernel and modules" >&2; exit 1; }
  mv "$work/unpacked" "$dir"
fi
echo "$dir"
