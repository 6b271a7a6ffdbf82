#!/usr/bin/env bash
# The tests on the kernel's own TPM stack, run as the guest's first process
# (guest.sh): the package installed with dpkg, tpm-udev's rule applied by
# udev, and everything asked as a user outside tss, on /dev/tpmrm0. Set by
# kernel_test.sh: share (the writable folder, /share: results, status),
# root and host_share (the checkout's and the share's paths on the host's
# root), deb (the package), tpm ("tis": the guest's tpm-tis device;
# "vtpm": the vtpm proxy, with swtpm in the guest as the TPM's process),
# figures (1: also the benchmark's rows: 64 at once, and "create" and
# "sign" beside the tpm2 OpenSSL provider on the same device). Figures go
# to $share/figures.txt.
set -uo pipefail
source "$root/scripts/common.sh"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8
helper=/usr/libexec/ostrel/ostrel-device-key
check_command=/usr/bin/ostrel-device-key-check
node_package=/usr/share/nodejs/ostrel-helpers
figure_file=$share/figures.txt
t=$(mktemp -d)
finish() {
  report "kernel $(uname -r) $tpm" >"$share/report.txt"
  echo $? >"$share/status"
  cat "$share/report.txt"
  sync
  # Powering off waits for a TPM command in flight: the guest's own TPM
  # process, if it is stopped, goes first.
  pkill -KILL -x swtpm
  busybox poweroff -f
}
trap finish EXIT
as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
figure() { echo "$(uname -r) $tpm: $*" | tee -a "$figure_file"; }
source "$root/testing/kernel/guest_checks.sh"

# state_of NAME: "PID STATE WCHAN" of each process called NAME.
state_of() {
  local pid
  for pid in $(pgrep -x "$1"); do
    echo "$pid $(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) $(cat "/proc/$pid/wchan" 2>/dev/null)"
  done | tr '\n' ';'
}

# --- The checkout and the share's folder on the host's root closed to the
# user, as in a home folder (0700) that only its owner may enter, whatever
# their modes on the host (the overlay keeps the change in the guest): what
# the user reads comes from /share.
chmod 0700 "$root" "$host_share"
check "the checkout and the share's folder on the host: closed to the user" "closed closed" \
  "$(for d in "$root" "$host_share"; do as_user test -x "$d" && echo -n "open " || echo -n "closed "; done | sed 's/ $//')"

# --- The guest as a user's machine: the package, and udev for the devices.
# The manual pages' index is no part of the test, and man-db's trigger
# would rebuild it over 9p on an emulated machine: minutes.
rm -f /var/lib/man-db/auto-update
start=$(now_ms)
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$t/dpkg.log" 2>&1 || cat "$t/dpkg.log"
figure "dpkg -i: $(($(now_ms) - start)) ms"
/lib/systemd/systemd-udevd --daemon >/dev/null 2>&1
[ "$tpm" = vtpm ] && start_vtpm
udevadm trigger --action=add --subsystem-match=tpm --subsystem-match=tpmrm
udevadm settle --timeout=30
check "package: the helper's mode" "root:tss 2755" "$(stat -c '%U:%G %a' "$helper")"
check "udev: the resource manager's device" "tss:tss 660" "$(stat -c '%U:%G %a' /dev/tpmrm0)"

# --- create and sign, checked with OpenSSL.
ask create '{"action":"create"}'
key=$(jq -r .key "$t/create.out" 2>/dev/null)
public=$(jq -r .publicKey "$t/create.out" 2>/dev/null)
check "create: status, secure" "0 true" "$(cut -d' ' -f1 "$t/create.run") $(jq -r .secure "$t/create.out" 2>/dev/null)"
figure "create, one: $(cut -d' ' -f2 "$t/create.run") ms"
message=$(printf 'a message' | base64)
ask sign "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}"
check "sign: a signature that verifies" right "$(verdict sign "$message" "$public")"
figure "sign, one: $(cut -d' ' -f2 "$t/sign.run") ms"

# --- Key attestation, as the user: enroll, activate and certify, the
# server's side by the installed package's verifier. The tpm-tis swtpm holds
# EK certificates from the CA in $share/ek-ca (guest.sh); the vtpm one none,
# where the server decides on the EK itself. A credential of
# tpm2_makecredential's (tpm2-tools, offline) is activated too.
ask enroll '{"action":"enroll"}'
check "enroll: status, secure" "0 true" "$(cut -d' ' -f1 "$t/enroll.run") $(jq -r .secure "$t/enroll.out" 2>/dev/null)"
figure "enroll, one: $(cut -d' ' -f2 "$t/enroll.run") ms"
expected_certificate=$([ "$tpm" = tis ] && echo true || echo false)
check "enroll: an EK certificate where the TPM holds one" "$expected_certificate" \
  "$(jq 'has("endorsementCertificate")' "$t/enroll.out" 2>/dev/null)"
ak=$(jq -r .attestationKey "$t/enroll.out" 2>/dev/null)
jq -r .endorsementKey "$t/enroll.out" | base64 -d >"$t/ek.tpmt"
{ printf "%04x" "$(stat -c %s "$t/ek.tpmt")" | xxd -r -p; cat "$t/ek.tpmt"; } >"$t/ek.pub"
name=000b$(jq -r .attestationPublic "$t/enroll.out" | base64 -d | sha256sum | cut -c1-64)
printf 'a secret of the guest' >"$t/secret"
tpm2_makecredential -Q --tcti none -u "$t/ek.pub" -s "$t/secret" -n "$name" -o "$t/made" 2>/dev/null
blob_size=$((2 + 0x$(xxd -s 8 -l 2 -p "$t/made")))
ask activate "{\"action\":\"activate\",\"attestationKey\":\"$ak\",\"credentialBlob\":\"$(tail -c +9 "$t/made" | head -c "$blob_size" | base64 -w0)\",\"encryptedSecret\":\"$(tail -c +$((9 + blob_size)) "$t/made" | base64 -w0)\"}"
check "activate: tpm2_makecredential's secret" "0 a secret of the guest" \
  "$(cut -d' ' -f1 "$t/activate.run") $(jq -r .credential "$t/activate.out" 2>/dev/null | base64 -d)"
figure "activate, one: $(cut -d' ' -f2 "$t/activate.run") ms"
challenge=$(head -c 32 /dev/urandom | base64 -w0)
ask certify "{\"action\":\"certify\",\"key\":\"$key\",\"attestationKey\":\"$ak\",\"challenge\":\"$challenge\"}"
check "certify: status, the key's point" "0 $public" "$(cut -d' ' -f1 "$t/certify.run") $(jq -r .publicKey "$t/certify.out" 2>/dev/null)"
figure "certify, one: $(cut -d' ' -f2 "$t/certify.run") ms"
roots=$([ "$tpm" = tis ] && echo "$share/ek-ca" || echo "")
out=$(as_user node -e "
  const host = require('$node_package');
  const v = require('$node_package/attestation.cjs');
  const fs = require('node:fs');
  const roots = '$roots' ? ['root.pem', 'issuercert.pem'].map((f) => fs.readFileSync('$roots/' + f, 'utf8')) : [];
  (async () => {
    const e = await host.enroll();
    const started = v.startEnrollment(e, { roots, acceptWithoutCertificate: () => roots.length === 0 });
    const credential = await host.activate(e.attestationKey, started.challenge);
    const k = await host.createKey();
    const challenge = require('node:crypto').randomBytes(16);
    const c = await host.certify(k.key, e.attestationKey, challenge);
    const point = v.verifyCertification(c, { attestationPublic: e.attestationPublic, challenge });
    let refused = false;
    try { v.verifyCertification(c, { attestationPublic: e.attestationPublic, challenge: Buffer.from('x') }); }
    catch (x) { refused = x instanceof v.AttestationFailed; }
    console.log(v.finishEnrollment(started.expected, credential) && Buffer.from(point).equals(k.publicKey) && refused);
  })().catch((x) => console.log(String(x)));" 2>&1)
check "Node.js package: enroll, activate and certify, as the verifier checks them" true "$out"

# --- Ten signs one after another.
right=0
for i in $(seq 10); do
  ask "row.$i" "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}"
  [ "$(verdict "row.$i" "$message" "$public")" = right ] && right=$((right + 1))
done
check "10 signs one after another" 10 "$right"

# --- At once. Every answer is right or the error line; below the limits
# of the kernel's queue, every one is right.
for round in 1 2 3; do
  read -r right wrong errors median slowest _ < <(signs 8 "$key" "$public")
  check "8 at once, round $round: right, wrong, errors" "8 0 0" "$right $wrong $errors"
  figure "8 at once, round $round: $right right, $wrong wrong, $errors errors; median $median ms, slowest $slowest ms"
done
for n in 24 $([ "${figures:-0}" = 1 ] && echo 64); do
  read -r right wrong errors median slowest _ < <(signs "$n" "$key" "$public")
  check "$n at once: none wrong" 0 "$wrong"
  [ "$n" = 24 ] && check "24 at once: all right (each command well within its limit)" 24 "$right"
  figure "$n at once: $right right, $wrong wrong, $errors errors; median $median ms, slowest $slowest ms"
done

# --- The benchmark's rows: each action, ten times one after another, beside
# the tpm2 OpenSSL provider on the same device (as root: the provider has
# no setgid helper to open the device for it).
if [ "${figures:-0}" = 1 ]; then
  mean_of() {  # mean_of COMMAND...: the mean milliseconds of ten runs
    local start total=0
    for _ in $(seq 10); do
      start=$(now_ms)
      "$@" >/dev/null 2>&1
      total=$((total + $(now_ms) - start))
    done
    echo $((total / 10))
  }
  helper_create() { printf '{"action":"create"}' | as_user "$helper"; }
  helper_sign() { printf '{"action":"sign","key":"%s","message":"%s"}' "$key" "$message" | as_user "$helper"; }
  export TPM2OPENSSL_TCTI=device:/dev/tpmrm0
  printf 'a message' >"$t/message"
  # Bounded: the provider's key generation has been seen to wait for
  # entropy in a guest without a hardware random source.
  provider_create() {
    timeout 60 openssl genpkey -provider tpm2 -algorithm EC -pkeyopt group:P-256 \
      -out "$t/provider.pem" </dev/null 2>>"$t/provider.log"
  }
  provider_sign() {
    timeout 60 openssl pkeyutl -provider tpm2 -provider default -sign -inkey "$t/provider.pem" \
      -rawin -digest sha256 -in "$t/message" -out "$t/provider.sig" 2>>"$t/provider.log"
  }
  provider_create
  figure "bench: ostrel-device-key create $(mean_of helper_create) ms, openssl genpkey -provider tpm2 $(mean_of provider_create) ms (mean of 10)"
  provider_create
  figure "bench: ostrel-device-key sign $(mean_of helper_sign) ms, openssl pkeyutl -provider tpm2 -sign $(mean_of provider_sign) ms (mean of 10)"
fi

# --- Least privilege, as the kernel sees it, on either TPM.
least_privilege "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}" \
  "$(id -g nobody)" "$(getent group tss | cut -d: -f3)"
check "least privilege: the traced sign verifies" 0 \
  "$(verifies "$public" "$message" "$(jq -r .signature "$t/traced.out" 2>/dev/null)"; echo $?)"

if [ "$tpm" = tis ]; then
  # --- The check command, as the user.
  out=$(as_user "$check_command" 2>&1)
  check "check command: status, verdict" "0 Verdict: hardware keys are available to this user" \
    "$? $(tail -n 1 <<<"$out")"

  # --- The Node.js package, as an Electron main process uses it.
  out=$(as_user node -e "
    const { createKey, sign } = require('$node_package');
    const { createPublicKey, verify } = require('node:crypto');
    (async () => {
      const k = await createKey();
      const s = await sign(k.key, Buffer.from('from node'));
      const der = Buffer.concat([Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex'), k.publicKey]);
      const pub = createPublicKey({ key: der, format: 'der', type: 'spki' });
      console.log(s.publicKey.equals(k.publicKey) && verify('sha256', Buffer.from('from node'), pub, s.signature));
    })().catch((e) => console.log(e.name));" 2>&1)
  check "Node.js package: createKey, then sign, verified" true "$out"

  # --- An administrator's statoverride: no setgid, no TPM for the user.
  dpkg-statoverride --update --add root root 0755 "$helper"
  ask override '{"action":"create"}'
  check "statoverride: create" '0 {"secure":false}' "$(cut -d' ' -f1 "$t/override.run") $(cat "$t/override.out")"
  out=$(as_user "$check_command" 2>&1)
  check "statoverride: the check says why" "1 yes" \
    "$? $(tail -n 1 <<<"$out" | grep -q "not available to this user: an administrator's dpkg-statoverride" && echo yes || echo "no: $out")"
  dpkg-statoverride --remove "$helper"
  DEBIAN_FRONTEND=noninteractive dpkg-reconfigure ostrel-helpers >/dev/null 2>&1
  check "statoverride removed: the helper's mode again" "root:tss 2755" "$(stat -c '%U:%G %a' "$helper")"
fi

if [ "$tpm" = vtpm ]; then
  # --- The TPM stops answering (its process stopped).
  kill -STOP "$swtpm_pid"
  ask stalled-sign "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}" &
  asked=$!
  sleep 2
  figure "stopped TPM, sign after 2 s: $(state_of ostrel-device-k)"
  wait "$asked"
  read -r status took <"$t/stalled-sign.run"
  check "stopped TPM: sign ends with the error line" error "$(verdict stalled-sign "$message" "$public")"
  check "stopped TPM: sign at its limit (5 s; start-up under emulation aside)" yes "$([ "$took" -ge 5000 ] && [ "$took" -lt 7000 ] && echo yes || echo "no: $took ms")"
  figure "stopped TPM, sign: status $status after $took ms; then: $(state_of ostrel-device-k)"
  ask stalled-create '{"action":"create"}'
  read -r status took <"$t/stalled-create.run"
  check "stopped TPM: create ends with the error line" "1 $error_line" "$status $(cat "$t/stalled-create.err")"
  check "stopped TPM: create at its limit (5 s for its first command)" yes "$([ "$took" -ge 5000 ] && [ "$took" -lt 7000 ] && echo yes || echo "no: $took ms")"
  figure "stopped TPM, create: status $status after $took ms"
  out=$(as_user node -e "
    const { createKey, sign } = require('$node_package');
    const time = async (f) => { const s = Date.now(); try { await f(); return 'answered'; } catch (e) { return e.name + ' ' + (Date.now() - s); } };
    (async () => {
      console.log(await time(() => createKey({ timeoutMs: 3000 })));
      console.log(await time(() => sign('$key', Buffer.from('x'), { timeoutMs: 3000 })));
    })();" 2>&1)
  for what in createKey sign; do
    line=$(if [ $what = createKey ]; then head -n 1; else tail -n 1; fi <<<"$out")
    check "stopped TPM: the package's $what rejects within its 3 s" yes \
      "$(read -r name ms <<<"$line"; [ "$name" = HelperFailed ] && [ "$ms" -ge 3000 ] && [ "$ms" -lt 3500 ] && echo yes || echo "no: $line")"
  done
  figure "stopped TPM, Node package at timeoutMs 3000: $(tr '\n' ';' <<<"$out")"
  # A host's SIGKILL ends the helper at once, its command on the TPM or not.
  printf '{"action":"sign","key":"%s","message":"%s"}' "$key" "$message" |
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$helper" >/dev/null 2>&1 &
  asked=$!
  sleep 1
  start=$(now_ms)
  kill -KILL "$asked"
  wait "$asked"
  took=$(($(now_ms) - start))
  check "stopped TPM: a host's SIGKILL ends the helper at once (within 500 ms)" yes \
    "$([ "$took" -lt 500 ] && echo yes || echo "no: $took ms")"
  figure "stopped TPM, SIGKILL of the helper: ended after $took ms"
  # The check command as root, who may ask the TPM itself: its own
  # questions end at their limit as the helper's do, and it says why. After
  # the timed runs above, so that its child, which the kernel keeps, is no
  # part of them.
  start=$(now_ms)
  out=$(timeout 100 "$check_command" 2>&1)
  took=$(($(now_ms) - start))
  check "stopped TPM: the check as root says that the TPM has stopped answering" yes \
    "$(grep -q 'the TPM has stopped answering' <<<"$out" && echo yes || echo "no: $out")"
  check "stopped TPM: the check ends at its limits (the helper's 5 s and its own 5 s)" yes \
    "$([ "$took" -lt 20000 ] && echo yes || echo "no: $took ms")"
  figure "stopped TPM, the check as root: ended after $took ms"

  # --- The TPM answers again: the same key signs.
  kill -CONT "$swtpm_pid"
  ask resumed "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}"
  check "TPM answering again: the same key signs" right "$(verdict resumed "$message" "$public")"
  figure "TPM answering again, sign: $(cut -d' ' -f2 "$t/resumed.run") ms"
  sleep 1
  figure "TPM answering again, left over: $(state_of ostrel-device-k)"

  # --- The TPM's process killed in the middle of a command.
  kill -STOP "$swtpm_pid"
  ask killed "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"$message\"}" &
  asked=$!
  sleep 1
  kill -KILL "$swtpm_pid"
  wait "$asked"
  read -r status took <"$t/killed.run"
  check "TPM killed mid-command: the error line" error "$(verdict killed "$message" "$public")"
  check "TPM killed mid-command: no hang (within 5 s)" yes "$([ "$took" -lt 5000 ] && echo yes || echo "no: $took ms")"
  figure "TPM killed mid-command, sign: status $status after $took ms"
fi
