#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the fuzzers and the
# demo need. Idempotent and non-interactive.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev nlohmann-json3-dev libssl-dev
  libtss2-dev nettle-dev libgmp-dev libxcb1-dev libxcb-randr0-dev libxau-dev libxdmcp-dev
  libwayland-dev libwayland-bin wayland-protocols
  # TPM tests and demo
  swtpm swtpm-tools tpm2-tools tpm2-openssl openssl jq xxd
  tpm-udev  # the tss group
  strace    # the permission test traces the setgid helper's group
  # the kernel's TPM stack: Debian's kernels under QEMU, a busybox initramfs
  qemu-system-x86 busybox-static cpio kmod xz-utils udev
  # X server and Wayland compositor tests and demo
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils xauth
  weston xvfb xwayland wayland-utils
  # real Chromium as the host of the Node.js package, and GNOME's compositor
  chromium mutter dbus-daemon
  # hardening: fuzzers, sanitizers, static analysis
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 cppcheck
  # benchmarks
  hyperfine
  # packaging, manual pages, the example host
  debhelper dpkg-dev lintian mandoc man-db python3 nodejs
  # the Node.js package's tests: a JOSE verifier that shares no code with it
  python3-jwt python3-cryptography
  # the makers' certificates' refresh script reads the bundle's YAML record
  python3-yaml
  rpm rpmlint
  # arm64: the cross compilers and binutils, pkg-config and the libraries we
  # link as Debian's multiarch :arm64 packages, qemu-user for the tests,
  # qemu-system-aarch64 for the kernel guests
  crossbuild-essential-arm64 binutils-aarch64-linux-gnu pkgconf:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libssl-dev:arm64 libtss2-dev:arm64
  nettle-dev:arm64 libgmp-dev:arm64
  libxcb1-dev:arm64 libxcb-randr0-dev:arm64 libxau-dev:arm64 libxdmcp-dev:arm64
  libwayland-dev:arm64 libstdc++6:arm64
  qemu-user-static qemu-system-arm
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# The arm64 packages come from the same archive, as a foreign architecture.
dpkg --print-foreign-architectures | grep -qx arm64 || "${sudo[@]}" dpkg --add-architecture arm64
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
