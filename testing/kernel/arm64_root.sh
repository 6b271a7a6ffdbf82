#!/usr/bin/env bash
# arm64_root.sh: the root folder of the arm64 guests, made from Debian's
# arm64 packages alone (no prebuilt image): each package below downloaded
# from the archive (apt-get download, which the arm64 architecture that
# install-deps.sh adds serves) and unpacked, busybox's applets linked where
# no package gives the command, and dpkg's database saying that these
# packages are installed, so that the package under test is installed by
# dpkg there as on a Debian system, with its dependencies checked.
# tpm-udev's files are unpacked, its group and the mode that its udev rule
# gives /dev/tpmrm0 made by hand (guest-init-arm64): its own dependencies
# (udev, adduser and perl) are an installed system's, not the tests'.
# Kept in the cache (OSTREL_KERNEL_CACHE, default /var/cache/ostrel-kernels)
# while the packages' versions stay the same; prints the folder.
set -euo pipefail
cache=${OSTREL_KERNEL_CACHE:-/var/cache/ostrel-kernels}
packages=(
  # the shell and the commands: busybox, bash for the tests' script
  busybox-static bash libtinfo6
  # dpkg, as the package is installed, and what it runs
  dpkg tar libc-bin libacl1 libbz2-1.0 liblzma5 libmd0 libselinux1 libpcre2-8-0 libzstd1 zlib1g
  # the libraries that the helpers link
  libc6 libgcc-s1 gcc-12-base libstdc++6 libssl3 libtss2-esys-3.0.2-0 libtss2-mu0 libtss2-sys1
  libnettle8 libhogweed6 libgmp10
  libwayland-client0 libffi8
  # the TPM: swtpm behind the vtpm proxy
  swtpm swtpm-libs libtpms0 libglib2.0-0 libmount1 libblkid1 libseccomp2
  # the tests' own: reading the answers, checking the signatures, tracing
  jq libjq1 libonig5 openssl strace
)
# and those of no architecture
independent=(tpm-udev)
mkdir -p "$cache"
exec 9>"$cache/.lock-arm64-root"
flock 9
rm -rf "$cache/.work-arm64-root-"*
work=$(mktemp -d "$cache/.work-arm64-root-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The versions that the archive serves today; offline, the cached root as
# it is.
names=()
for p in "${packages[@]}"; do names+=("$p:arm64"); done
names+=("${independent[@]}")
versions=$(apt-cache policy "${names[@]}" 2>/dev/null | awk '/^[^ ]/ {p = $1} /Candidate:/ {print p, $2}')
dir=$cache/arm64-root
if [ -f "$dir/.packages" ] && { [ "$(cat "$dir/.packages")" = "$versions" ] ||
     ! (cd "$work" && apt-get download "${names[0]}" >/dev/null 2>&1); }; then
  echo "$dir"
  exit 0
fi

mkdir -p "$work/debs" "$work/root"
(cd "$work/debs" && apt-get download "${names[@]}" >/dev/null 2>&1) ||
  { echo "$0: cannot download the arm64 packages" >&2; exit 1; }
root=$work/root
status=$root/var/lib/dpkg/status
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc" "$root/tmp"
: >"$status"
: >"$root/var/lib/dpkg/available"
for deb in "$work/debs"/*.deb; do
  dpkg-deb -x "$deb" "$root"
  package=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  list=$package
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && list=$package:$arch
  dpkg-deb -c "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/ -> .*/, ""); sub(/^\./, ""); sub(/\/$/, ""); print ($0 == "" ? "/." : $0) }' \
    >"$root/var/lib/dpkg/info/$list.list"
  {
    echo "Package: $package"
    echo "Status: install ok installed"
    dpkg-deb -f "$deb" Priority Section Installed-Size Maintainer Architecture Multi-Arch Source \
      Version Replaces Provides Depends Pre-Depends Breaks Conflicts Description
    echo
  } >>"$status"
done
# Debian 12's usr-merge: the packages' /bin, /sbin and /lib are /usr's.
for d in bin sbin lib; do
  if [ -d "$root/$d" ] && [ ! -L "$root/$d" ]; then
    mkdir -p "$root/usr/$d"
    cp -a "$root/$d/." "$root/usr/$d/"
    rm -rf "${root:?}/$d"
  fi
  mkdir -p "$root/usr/$d"
  ln -s "usr/$d" "$root/$d"
done
# busybox's applets, where no package gives the command.
for applet in $(qemu-aarch64-static "$root/bin/busybox" --list); do
  [ -e "$root/usr/bin/$applet" ] || [ -e "$root/usr/sbin/$applet" ] || ln -s busybox "$root/usr/bin/$applet"
done
ln -sf bash "$root/usr/bin/sh"
cat >"$root/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
tss:x:100:101:TPM software stack:/var/lib/tpm:/bin/false
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PASSWD
cat >"$root/etc/group" <<'GROUP'
root:x:0:
tss:x:101:
nogroup:x:65534:
GROUP
mkdir -p "$root/root" "$root/proc" "$root/sys" "$root/dev" "$root/run" "$root/var/tmp"
chmod 1777 "$root/tmp" "$root/var/tmp"
printf '%s\n' "$versions" >"$root/.packages"
rm -rf "$dir"
mv "$root" "$dir"
echo "$dir"
