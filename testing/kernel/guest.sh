#!/usr/bin/env bash
# guest.sh KERNEL TPM SHARE SCRIPT [SECONDS]: boots Debian's kernel KERNEL
# (6.1 or 6.12, kernels.sh) under QEMU (TCG, two virtual CPUs), with a
# tpm-tis device on a swtpm of its own when TPM is "tis", with EK
# certificates (and none when it
# is "vtpm": the guest makes its own), and runs SCRIPT (a file in SHARE, by
# its name) in it as root, on this machine's root read-only under a tmpfs
# overlay, with the folder SHARE writable at /share. SHARE's path here may
# lie in a folder that only its owner may enter (a home folder): the
# guest's unprivileged user reads what it needs from /share, which it may
# enter, and the files that it reads there are readable by anyone. The
# guest's console goes to SHARE/console.log. Exits with SCRIPT's status,
# which it leaves in SHARE/status; 124 when the guest is not done within
# SECONDS (default 1200).
#
# With ARCH arm64 (the sixth argument), Debian's arm64 kernel on
# qemu-system-aarch64's virt machine, on the root that arm64_root.sh makes
# of Debian's arm64 packages in place of this machine's. Debian's arm64
# kernels have no driver for QEMU's TPM devices on that machine (no
# CONFIG_TCG_TIS): the TPM is the vtpm proxy's, with swtpm in the guest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kernel=$1 tpm_kind=$2 share=$(cd "$3" && pwd) script=$4 limit=${5:-1200} arch=${6:-amd64}
dir=$("$here/kernels.sh" fetch "$kernel" "$arch")
version=$(ls "$dir/lib/modules")
modules="$dir/lib/modules/$version"
guest_root=/ busybox=/bin/busybox
if [ "$arch" = arm64 ]; then
  [ "$tpm_kind" = vtpm ] || { echo "guest.sh: arm64 guests have the vtpm proxy's TPM only" >&2; exit 2; }
  guest_root=$("$here/arm64_root.sh")
  busybox=$guest_root/usr/bin/busybox
fi

# The initramfs: busybox, /init and the modules that the root and the tests
# need, uncompressed, in load order.
initrd=$share/initrd
chmod 0755 "$share"
rm -rf "$share/initramfs" "$share/status"
mkdir -p "$share/initramfs"/{bin,modules,proc,sys,dev}
cp "$busybox" "$share/initramfs/bin/busybox"
cp "$here/guest-init" "$share/initramfs/init"
chmod 755 "$share/initramfs/init"
order() {  # order MODULE...: the modules with their dependencies, first ones first
  local m deps
  for m in "$@"; do
    deps=$(awk -v m="$m" -F': *' '{ n = $1; sub(".*/", "", n); sub("\\.ko.*", "", n) } n == m { print $2 }' "$modules/modules.dep")
    for d in $deps; do
      d=${d##*/}
      order "${d%%.ko*}"
    done
    awk -v m="$m" -F: '{ n = $1; sub(".*/", "", n); sub("\\.ko.*", "", n) } n == m { print $1 }' "$modules/modules.dep"
  done
}
: >"$share/initramfs/modules.order"
for path in $(order virtio_pci 9pnet_virtio 9p overlay tpm_vtpm_proxy | awk '!seen[$0]++'); do
  name=${path##*/}
  case $name in
    *.xz) xz -dc "$modules/$path" >"$share/initramfs/modules/${name%.xz}"; name=${name%.xz} ;;
    *) cp "$modules/$path" "$share/initramfs/modules/$name" ;;
  esac
  echo "$name" >>"$share/initramfs/modules.order"
done
(cd "$share/initramfs" && find . | cpio -o -H newc --quiet) | gzip -1 >"$initrd"

# The TPM behind the tpm-tis device, provisioned with EK certificates from
# a CA of the test's own in SHARE/ek-ca, whose certificates the guest's
# user reads (its keys stay the owner's).
tpm_device=()
if [ "$tpm_kind" = tis ]; then
  tpm=$share/swtpm
  rm -rf "$tpm"
  mkdir -p "$tpm"
  "$here/../ek-ca.sh" "$share/ek-ca" guest
  chmod 0755 "$share/ek-ca"
  chmod 0644 "$share/ek-ca/root.pem" "$share/ek-ca/issuercert.pem"
  swtpm_setup --tpm2 --tpmstate "$tpm" --create-ek-cert --create-platform-cert \
    --config "$share/ek-ca/setup.conf" --overwrite --logfile "$tpm/setup.log" >/dev/null
  swtpm socket --tpm2 --tpmstate dir="$tpm" --ctrl type=unixio,path="$tpm/ctrl" \
    --pid file="$tpm/pid" --daemon
  trap 'kill "$(cat "$tpm/pid" 2>/dev/null)" 2>/dev/null || true' EXIT
  tpm_device=(-chardev "socket,id=chrtpm,path=$tpm/ctrl" -tpmdev emulator,id=tpm0,chardev=chrtpm
              -device tpm-tis,tpmdev=tpm0)
fi

# The machine: x86-64's q35, or Arm's virt with its PL011 console; pointer
# authentication with QEMU's own cheap algorithm, which TCG runs far faster
# than the architected one.
machine=(qemu-system-x86_64 -machine q35 -cpu max)
console=ttyS0
if [ "$arch" = arm64 ]; then
  machine=(qemu-system-aarch64 -machine virt -cpu max,pauth-impdef=on)
  console=ttyAMA0
fi
status=0
timeout --kill-after=10 "$limit" "${machine[@]}" \
  -accel tcg,thread=single -smp 2 -m 2048 -nographic -no-reboot -nodefaults \
  -serial "file:$share/console.log" -monitor none \
  -kernel "$dir/boot/vmlinuz-$version" -initrd "$initrd" \
  -append "console=$console panic=-1 quiet ostrel_run=/share/$script" \
  -virtfs "local,path=$guest_root,mount_tag=root,security_model=none,readonly=on,multidevs=remap" \
  -virtfs "local,path=$share,mount_tag=share,security_model=none" \
  "${tpm_device[@]}" </dev/null || status=$?
[ "$status" -eq 124 ] && { echo "guest.sh: the guest did not finish within $limit s" >&2; exit 124; }
[ -f "$share/status" ] || { echo "guest.sh: the guest ended without a status" >&2; tail -n 30 "$share/console.log" >&2; exit 1; }
exit "$(cat "$share/status")"
