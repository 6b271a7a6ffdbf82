#!/usr/bin/env bash
# kernels.sh fetch NAME: the Debian kernel NAME ("6.1", Debian 12's own, or
# "6.12", the newer kernel that Debian 12's security updates carry), taken
# from Debian's archive as its package and unpacked into the cache
# (OSTREL_KERNEL_CACHE, default /var/cache/ostrel-kernels), where it stays
# between runs. Prints the unpacked folder: boot/vmlinuz-VERSION and
# lib/modules/VERSION with its modules.dep.
set -euo pipefail
cache=${OSTREL_KERNEL_CACHE:-/var/cache/ostrel-kernels}
[ "${1:-}" = fetch ] && [ -n "${2:-}" ] || { echo "usage: $0 fetch 6.1|6.12" >&2; exit 2; }
case $2 in
  6.1) meta=linux-image-amd64 ;;
  6.12) meta=linux-image-6.12-amd64 ;;
  *) echo "$0: no such kernel: $2" >&2; exit 2 ;;
esac
mkdir -p "$cache"
# The package that the meta-package names today; offline, the newest one
# cached for NAME.
named() { apt-cache depends "$meta" 2>/dev/null | awk '/Depends: linux-image-/ {print $2; exit}'; }
fetch() { [ -n "$package" ] && (cd "$cache" && apt-get download "$package" >/dev/null 2>&1); }
package=$(named)
if ! ls "$cache/${package:-none}"_*.deb >/dev/null 2>&1 && ! fetch; then
  # Lists older than the archive: read them anew once.
  apt-get update -q >/dev/null 2>&1 || true
  package=$(named)
  fetch || true
fi
deb=$(ls -t "$cache/${package:-linux-image-$2}"*_amd64.deb 2>/dev/null | head -n 1 || true)
[ -n "$deb" ] || { echo "$0: kernel $2 not in Debian's archive or the cache" >&2; exit 1; }
dir=${deb%.deb}
if [ ! -f "$dir/ready" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  dpkg-deb -x "$deb" "$dir"
  version=$(ls "$dir/lib/modules")
  depmod -b "$dir" "$version"
  touch "$dir/ready"
fi
echo "$dir"
