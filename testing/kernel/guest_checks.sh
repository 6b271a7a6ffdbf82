# What the guests' test scripts (in_guest.sh, in_guest_arm64.sh) share,
# sourced after scripts/common.sh and after each has set t (its scratch
# folder), helper, error_line and as_user (how it runs a command as a user
# outside tss).

# bash's own clock: busybox's date, the arm64 guests', has no %N.
now_ms() { local us=${EPOCHREALTIME/./}; echo $((10#$us / 1000)); }

# The vtpm proxy's TPM: swtpm in the guest. The kernel starts the TPM up
# when the proxy's device is made and gives up when that takes too long,
# which an emulated machine under load may: then swtpm ends, and is started
# again, three times at most.
start_vtpm() {
  local attempt
  for attempt in 1 2 3; do
    rm -rf /run/vtpm
    mkdir -p /run/vtpm
    swtpm chardev --vtpm-proxy --tpm2 --tpmstate dir=/run/vtpm >/run/vtpm/log 2>&1 &
    swtpm_pid=$!
    for _ in $(seq 600); do
      [ -e /dev/tpmrm0 ] && return 0
      kill -0 "$swtpm_pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "vtpm: attempt $attempt did not make /dev/tpmrm0: $(tr '\n' ' ' </run/vtpm/log)"
    kill -KILL "$swtpm_pid" 2>/dev/null
    wait "$swtpm_pid" 2>/dev/null
  done
  return 1
}

# ask N REQUEST: runs the helper as the user on REQUEST; leaves its answer in
# $t/N.out, its standard error in $t/N.err, "STATUS MILLISECONDS" in $t/N.run.
ask() {
  local start
  start=$(now_ms)
  printf '%s' "$2" | as_user "$helper" >"$t/$1.out" 2>"$t/$1.err"
  echo "$? $(($(now_ms) - start))" >"$t/$1.run"
}

# verifies PUBLIC MESSAGE SIGNATURE (all Base64): whether OpenSSL takes
# SIGNATURE as the ECDSA P-256 SHA-256 signature of MESSAGE under the X9.63
# point PUBLIC.
verifies() {
  local d
  d=$(mktemp -d -p "$t")
  { printf 3059301306072a8648ce3d020106082a8648ce3d030107034200
    printf %s "$1" | base64 -d | xxd -p -c 256; } | xxd -r -p >"$d/public.der"
  printf %s "$2" | base64 -d >"$d/message"
  printf %s "$3" | base64 -d >"$d/signature"
  openssl dgst -sha256 -verify "$d/public.der" -keyform DER -signature "$d/signature" \
    "$d/message" >/dev/null 2>&1
}

# verdict N MESSAGE PUBLIC: what run N of a sign of MESSAGE with the key of
# PUBLIC came to: right (status 0, a signature that verifies under PUBLIC),
# error (status 1 and exactly the error line) or wrong (anything else).
verdict() {
  local status
  read -r status _ <"$t/$1.run"
  if [ "$status" = 0 ] && [ "$(jq -r .publicKey "$t/$1.out" 2>/dev/null)" = "$3" ] &&
     verifies "$3" "$2" "$(jq -r .signature "$t/$1.out")"; then
    echo right
  elif [ "$status" = 1 ] && [ ! -s "$t/$1.out" ] && [ "$(cat "$t/$1.err")" = "$error_line" ]; then
    echo error
  else
    echo wrong
  fi
}

# least_privilege REQUEST USER_GID TSS_GID: least privilege as the kernel
# sees it, for a sign REQUEST: the group set aside, the device opened with
# it, the group given up for good, and only then the first TPM command and
# the answer (in $t/traced.out). Traced by root: under an unprivileged
# tracer the kernel would ignore the setgid bit.
least_privilege() {
  local aside opened given_up command answer
  printf '%s' "$1" |
    strace -f -qq -u nobody -e trace=setresgid,openat,write -o "$t/trace" "$helper" >"$t/traced.out" 2>"$t/traced.err"
  joined_trace "$t/trace" >"$t/calls"
  line_of() { grep -n -E "$1" "$t/calls" | head -n 1 | cut -d: -f1; }
  aside=$(line_of "setresgid\(-1, $2, $3\) += 0$")
  opened=$(line_of 'openat\(AT_FDCWD, "/dev/tpmrm0", O_RDWR.* = [0-9]+$')
  given_up=$(line_of "setresgid\($2, $2, $2\) += 0$")
  command=$(line_of 'write\([0-9]+, "\\200\\[12]')
  answer=$(line_of 'write\([0-9]+, "\{\\"publicKey')
  check "least privilege: set aside, opened, given up, first command, answer" yes \
    "$([ -n "$aside" ] && [ -n "$opened" ] && [ -n "$given_up" ] && [ -n "$command" ] && [ -n "$answer" ] &&
       [ "$aside" -lt "$opened" ] && [ "$opened" -lt "$given_up" ] && [ "$given_up" -lt "$command" ] &&
       [ "$command" -lt "$answer" ] && echo yes || { echo "no: $aside $opened $given_up $command $answer"; cat "$t/calls"; })"
}
