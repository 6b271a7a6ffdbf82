#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, and nothing more.
# Idempotent and non-interactive.
#   install-deps.sh demo   the build, the software TPM, and the display
#                          servers that scripts/demo.sh starts where none is
#                          reachable
#   install-deps.sh dev    the build, the software TPM and npm:
#                          scripts/dev-tpm.sh and the examples
#   install-deps.sh test   everything that the tests of this machine's build
#                          need (the Chromium host, the kernel guests, the
#                          sanitizers and fuzzers, the packaging), with demo's
#                          and dev's
#   install-deps.sh arm64  the arm64 cross build and its tests: the cross
#                          compilers, the :arm64 libraries (after dpkg
#                          --add-architecture arm64), qemu-user and the arm64
#                          guests' qemu-system-aarch64
# Several purposes may be given; none is all of them (test and arm64), for
# the scripts that build packages, benchmark and lint. With --print first,
# it prints the purposes' packages, one a line, and installs nothing.
set -euo pipefail
print=0
[ "${1:-}" = --print ] && print=1 && shift

# The packages of each part.
build=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev nlohmann-json3-dev libssl-dev
  libtss2-dev nettle-dev libgmp-dev libxcb1-dev libxcb-randr0-dev libxau-dev libxdmcp-dev
  libwayland-dev libwayland-bin wayland-protocols
  nodejs  # the configure finds node for the Node.js package's tests
)
software_tpm=(
  swtpm swtpm-tools openssl  # swtpm_setup and swtpm_localca for EK certificates, from ek-ca.sh's CA
)
demo=(
  jq xxd  # the demo's requests and its check of the signature
  # the headless X server (the dummy driver), xrandr, and weston with wayland-info
  xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils xauth
  weston wayland-utils
)
dev=(
  npm  # examples/install.sh: npm pack and npm install of the package
)
test=(
  tpm2-tools tpm2-openssl
  tpm-udev  # the tss group
  strace    # the permission test traces the setgid helper's group
  # the kernel's TPM stack: Debian's kernels under QEMU, a busybox initramfs
  qemu-system-x86 busybox-static cpio kmod xz-utils udev
  # the Wayland tests' X servers
  xvfb xwayland
  # real Chromium as the host of the Node.js package, and GNOME's compositor
  chromium mutter dbus-daemon
  # hardening: fuzzers, sanitizers, static analysis
  clang-14 libclang-rt-14-dev clang-tidy-14 clang-format-14 cppcheck
  # benchmarks
  hyperfine
  # packaging, manual pages, the example host
  debhelper dpkg-dev lintian mandoc man-db python3
  # the Node.js package's tests: a JOSE verifier that shares no code with it
  python3-jwt python3-cryptography
  # the makers' certificates' refresh script reads the bundle's YAML record
  python3-yaml
  rpm rpmlint
)
arm64=(
  # the cross compilers and binutils, pkg-config and the libraries we link
  # as Debian's multiarch :arm64 packages, qemu-user for the tests,
  # qemu-system-aarch64 for the kernel guests
  crossbuild-essential-arm64 binutils-aarch64-linux-gnu pkgconf:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libssl-dev:arm64 libtss2-dev:arm64
  nettle-dev:arm64 libgmp-dev:arm64
  libxcb1-dev:arm64 libxcb-randr0-dev:arm64 libxau-dev:arm64 libxdmcp-dev:arm64
  libwayland-dev:arm64 libstdc++6:arm64
  qemu-user-static qemu-system-arm
)

[ $# -gt 0 ] || set -- test arm64
packages=()
foreign=0
for purpose in "$@"; do
  case "$purpose" in
  demo) packages+=("${build[@]}" "${software_tpm[@]}" "${demo[@]}") ;;
  dev) packages+=("${build[@]}" "${software_tpm[@]}" "${dev[@]}") ;;
  test) packages+=("${build[@]}" "${software_tpm[@]}" "${demo[@]}" "${dev[@]}" "${test[@]}") ;;
  arm64) packages+=("${arm64[@]}") foreign=1 ;;
  *)
    echo "usage: $0 [--print] [demo | dev | test | arm64]...   (none: test and arm64)" >&2
    exit 2
    ;;
  esac
done

if [ "$print" = 1 ]; then
  printf '%s\n' "${packages[@]}" | sort -u
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

# What an installed package provides counts as installed: a nodejs that
# brings its own npm (NodeSource's) provides npm, and Debian's npm would
# replace it.
provided=$(dpkg-query -W -f='${Status}\t${Provides}\n' 2>/dev/null |
  awk -F'\t' '$1 == "install ok installed" { n = split($2, p, ","); for (i = 1; i <= n; i++) {
    sub(/^ +/, "", p[i]); sub(/ .*/, "", p[i]); print p[i] } }' | sort -u)
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && continue
  grep -qxF "$p" <<<"$provided" && continue
  # An npm of the developer's own (nvm's, say) serves as well.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# The arm64 packages come from the same archive, as a foreign architecture.
if [ "$foreign" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
fi
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
