# Shared by the test scripts and the scripts for people (sourced, not run).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The line that the key helper writes on standard error on every failure,
# without its line feed: device-key/error_line.h's kErrorLine, which the
# test error_line_shell holds equal to this.
error_line='Nie udało się użyć klucza urządzenia.'

# stop_pid_file FILE: ends the process whose pid FILE holds, waits for it to
# go, and removes FILE.
stop_pid_file() {
  [ -f "$1" ] || return 0
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -f "$1"
}

# use_work_dir: makes a scratch folder, $work, and at exit stops the software
# TPM in $tpm and the X server in $work/xserver, if they were started, and
# removes the folder.
use_work_dir() {
  work=$(mktemp -d)
  trap 'stop_pid_file "${tpm:-/nonexistent}/pid"; stop_pid_file "$work/xserver/pid"; rm -rf "$work"' EXIT
}

# check WHAT EXPECTED ACTUAL: one check of a test script, counted in
# $passes and $failures; report NAME prints the count and fails if any failed.
passes=0
failures=0
check() {
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
    passes=$((passes + 1))
  else
    echo "FAILED: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
report() {
  echo "$1: $passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}

# joined_trace FILE: an `strace -f` log with each call on one line. A call
# that another process's call interrupts is logged in two parts, "PID
# name(... <unfinished ...>" and later "PID <... name resumed>...": they are
# joined at the place of the first, so the lines keep the order the calls
# began in.
joined_trace() {
  awk '/ <unfinished \.\.\.>$/ { sub(/ <unfinished \.\.\.>$/, ""); held[$1] = NR; line[NR] = $0; next }
       / <\.\.\. [a-z0-9_]+ resumed>/ && ($1 in held) {
         rest = $0; sub(/^[0-9]+ <\.\.\. [a-z0-9_]+ resumed>/, "", rest)
         line[held[$1]] = line[held[$1]] rest; delete held[$1]; next }
       { line[NR] = $0 }
       END { for (i = 1; i <= NR; i++) if (i in line) print line[i] }' "$1"
}

# start_tpm_proxy [discrete]: (re)starts the benchmarks' TPM proxy $proxy in
# front of the software TPM in $tpm, on $tpm/proxy.sock, with a discrete
# TPM's latency when given "discrete"; its pid in $proxy_pid. The TSS's
# swtpm TCTI also opens the control socket beside the command socket: it
# goes to swtpm directly.
start_tpm_proxy() {
  [ -n "${proxy_pid:-}" ] && { kill "$proxy_pid"; wait "$proxy_pid" 2>/dev/null || true; }
  rm -f "$tpm/proxy.sock"
  "$proxy" "$tpm/sock" "$tpm/proxy.sock" ${1:+"$1"} &
  proxy_pid=$!
  ln -sfn "$tpm/sock.ctrl" "$tpm/proxy.sock.ctrl"
  for _ in $(seq 100); do [ -S "$tpm/proxy.sock" ] && return; sleep 0.02; done
}

# persist_storage_key CONTEXT: makes the owner's standard ECC storage key
# persistent at 0x81000001 on the TPM of TPM2TOOLS_TCTI (CONTEXT: a scratch
# file for its context), as systemd's TPM set-up does.
persist_storage_key() {
  tpm2_createprimary -Q -C o -G ecc256:aes128cfb -c "$1" \
    -a 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt'
  tpm2_evictcontrol -Q -C o -c "$1" 0x81000001 >/dev/null
  tpm2_flushcontext -t
}
