# What the guests' test scripts (in_guest.sh, in_guest_arm64.sh) share,
# sourced after scripts/common.sh (which sets error_line) and after each has
# set t (its scratch folder), helper and as_user (how it runs a command as a
# user outside tss).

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

# from_base64 TEXT: REPLY = the bytes of the Base64 TEXT as printf escapes
# (\xHH...); status 1 when TEXT is not Base64. In bash itself: an emulated
# machine takes some 60 ms for each base64 or xxd it starts, and a guest
# checks some sixty signatures.
from_base64() {
  local s=${1//[$'\n\r\t ']/} alphabet=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/
  local bits=0 count=0 i v
  REPLY=
  s=${s%%=*}
  for ((i = 0; i < ${#s}; i++)); do
    v=${alphabet%%"${s:i:1}"*}
    v=${#v}
    [ "$v" -lt 64 ] || return 1
    bits=$(((bits << 6) | v)) count=$((count + 6))
    if [ "$count" -ge 8 ]; then
      count=$((count - 8))
      printf -v REPLY '%s\\x%02x' "$REPLY" $(((bits >> count) & 255))
      bits=$((bits & ((1 << count) - 1)))
    fi
  done
}

# verifies PUBLIC MESSAGE SIGNATURE (all Base64): whether OpenSSL takes
# SIGNATURE as the ECDSA P-256 SHA-256 signature of MESSAGE under the X9.63
# point PUBLIC.
verifies() {
  local d=$t/verify.$BASHPID
  from_base64 "$1" || return 1
  # The point behind the DER header of a P-256 SubjectPublicKeyInfo.
  printf '\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00'"$REPLY" >"$d.public"
  from_base64 "$2" || return 1
  printf "$REPLY" >"$d.message"
  from_base64 "$3" || return 1
  printf "$REPLY" >"$d.signature"
  openssl dgst -sha256 -verify "$d.public" -keyform DER -signature "$d.signature" "$d.message" >/dev/null 2>&1
}

# verdict N MESSAGE PUBLIC: what run N of a sign of MESSAGE with the key of
# PUBLIC came to: right (status 0, PUBLIC as the answer's publicKey and a
# signature that verifies under it), error (status 1, nothing on standard
# output and exactly the error line on standard error) or wrong (anything
# else, a NUL byte in either stream too). The members are found by
# pattern, without jq (a third of a second a call here): the answer is the
# helper's compact JSON, whose exact bytes the process tests check.
verdict() {
  local status answer= error= nul=
  read -r status _ <"$t/$1.run"
  IFS= read -r -d '' answer <"$t/$1.out" && nul=yes
  IFS= read -r -d '' error <"$t/$1.err" && nul=yes
  if [ -n "$nul" ]; then
    echo wrong
  elif [ "$status" = 0 ] && [[ $answer =~ \"publicKey\":\"([^\"]*)\" ]] && [ "${BASH_REMATCH[1]}" = "$3" ] &&
     [[ $answer =~ \"signature\":\"([^\"]*)\" ]] && verifies "$3" "$2" "${BASH_REMATCH[1]}"; then
    echo right
  elif [ "$status" = 1 ] && [ -z "$answer" ] && [ "$error" = "$error_line"$'\n' ]; then
    echo error
  else
    echo wrong
  fi
}

# signs N KEY PUBLIC: N signs with KEY at once, each of a message of its
# own; prints "RIGHT WRONG ERRORS MEDIAN_MS SLOWEST_MS ALL_MS" (ALL: from
# the first start to the last end). The messages are 48 random bytes each,
# cut from one Base64 run (48 is a multiple of 3).
signs() {
  local n=$1 key=$2 public=$3 i all start messages=() pids=()
  all=$(head -c $((48 * n)) /dev/urandom | base64 -w0)
  start=$(now_ms)
  for ((i = 1; i <= n; i++)); do
    messages[i]=${all:$(((i - 1) * 64)):64}
    ask "load.$n.$i" "{\"action\":\"sign\",\"key\":\"$key\",\"message\":\"${messages[i]}\"}" &
    pids+=($!)
  done
  # Only these: as the guest's first process, this shell also inherits the
  # helpers' children that the kernel still holds, which a bare wait would
  # wait for.
  wait "${pids[@]}"
  all=$(($(now_ms) - start))
  local right=0 wrong=0 errors=0 times=() took
  for ((i = 1; i <= n; i++)); do
    case $(verdict "load.$n.$i" "${messages[i]}" "$public") in
      right) right=$((right + 1)) ;;
      error) errors=$((errors + 1)) ;;
      *) wrong=$((wrong + 1)) ;;
    esac
    read -r _ took <"$t/load.$n.$i.run"
    times+=("$took")
  done
  local sorted
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  echo "$right $wrong $errors $(sed -n "$(((n + 1) / 2))p" <<<"$sorted") $(tail -n 1 <<<"$sorted") $all"
}

# privilege_order CALLS USER_GID TSS_GID: whether the calls of a traced sign
# (CALLS, joined_trace's lines) come in the order that least privilege asks
# for: /dev/tpmrm0 opened while tss is still the effective group (as the
# setgid bit made it at the start), tss given up for good (the last
# setresgid that sets the saved group, to the user's, with the real and
# effective groups) before the first read of standard input, no group
# asked for after that read, then the first TPM command and the answer.
# Prints "yes", or "no:" with the lines that it found and the calls.
privilege_order() {
  awk -v user="$2" -v tss="$3" '
    # The groups that a set*gid call asks for: its arguments, in g[].
    function groups(call) {
      sub(/^[^(]*\(/, "", call)
      sub(/\).*/, "", call)
      return split(call, g, /, /)
    }
    BEGIN { effective = tss + 0 }
    { sub(/^[0-9]+ +/, "") }  # the process
    /^set(res|re)?gid\(/ {
      if (read_at) asked_after_read = NR
      if ($0 !~ / += 0$/) next
      n = groups($0)
      if (/^setresgid\(/) {
        if (g[2] + 0 != -1) effective = g[2] + 0
        if (g[3] + 0 != -1) {
          given_up = NR
          for_good = (g[1] + 0 == user + 0 && g[2] + 0 == user + 0 && g[3] + 0 == user + 0)
        }
      } else if (g[n] + 0 != -1) effective = g[n] + 0
    }
    /^openat\(AT_FDCWD, "\/dev\/tpmrm0", O_RDWR.* = [0-9]+$/ && !opened { opened = NR; held = (effective == tss + 0) }
    /^read\(0, / && !read_at { read_at = NR }
    /^write\([0-9]+, "\\200\\[12]/ && !command { command = NR }
    /^write\([0-9]+, "\{\\"publicKey/ && !answer { answer = NR }
    END {
      if (opened && held && given_up && for_good && opened < given_up && read_at && given_up < read_at &&
          !asked_after_read && command && read_at < command && answer && command < answer) { print "yes"; exit }
      printf "no: opened %d (with tss: %s), given up %d (for good: %s), read %d, a group asked for after the read %d, command %d, answer %d\n",
        opened, held ? "yes" : "no", given_up, for_good ? "yes" : "no", read_at, asked_after_read, command, answer
      exit 1
    }' "$1" || cat "$1"
}

# least_privilege REQUEST USER_GID TSS_GID: least privilege as the kernel
# sees it, for a sign REQUEST (privilege_order); the answer in
# $t/traced.out. Traced by root: under an unprivileged tracer the kernel
# would ignore the setgid bit.
least_privilege() {
  printf '%s' "$1" |
    strace -f -qq -u nobody -e trace=setresgid,setregid,setgid,openat,read,write -o "$t/trace" "$helper" \
      >"$t/traced.out" 2>"$t/traced.err"
  joined_trace "$t/trace" >"$t/calls"
  check "least privilege: the device opened with tss, tss given up for good, the request read, the first command, the answer" \
    yes "$(privilege_order "$t/calls" "$2" "$3")"
}
