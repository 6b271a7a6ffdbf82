#!/usr/bin/env bash
# Starts or stops a software TPM (swtpm) for the tests, the demo and the
# benchmarks, on local sockets only: commands on DIR/sock, control on
# DIR/sock.ctrl (TCTI "swtpm:path=DIR/sock"). Its state lives in DIR too.
# SWTPM_LOG_LEVEL=20 logs every command to DIR/log.
#   swtpm.sh start DIR [--uninitialised]   (--uninitialised: never sent
#                                           TPM2_Startup, so every command fails)
#   swtpm.sh start DIR --endorsed CA NAME [LEVELS]
#                                          (provisioned by swtpm_setup with
#                                           an RSA 2048 and an ECC P-384 EK,
#                                           their certificates and a platform
#                                           certificate, from the CA of
#                                           ek-ca.sh CA NAME LEVELS)
#   swtpm.sh restart DIR                   (the same TPM again with its state:
#                                           a TPM Reset, after which transient
#                                           objects, sessions and saved
#                                           contexts are gone)
#   swtpm.sh stop DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
cmd=${1:?start or stop}
# swtpm runs as a daemon from /, so the folder is taken as an absolute path.
dir=$(realpath -m "${2:?state folder}")

# Starts swtpm on the state in $dir with $flags, and waits for its sockets.
launch() {
  swtpm socket --tpm2 --tpmstate dir="$dir" \
    --server type=unixio,path="$dir/sock" --ctrl type=unixio,path="$dir/sock.ctrl" \
    --flags "$flags" --pid file="$dir/pid" --daemon \
    --log file="$dir/log"${SWTPM_LOG_LEVEL:+,level=$SWTPM_LOG_LEVEL}
  for _ in $(seq 100); do
    [ -S "$dir/sock" ] && [ -S "$dir/sock.ctrl" ] && exit 0
    sleep 0.05
  done
  echo "swtpm did not start in $dir" >&2
  exit 1
}

case "$cmd" in
start)
  flags=not-need-init,startup-clear
  [ "${3:-}" = --uninitialised ] && flags=not-need-init
  "$0" stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ "${3:-}" = --endorsed ]; then
    ca=${4:?CA folder}
    "$(dirname "$0")/ek-ca.sh" "$ca" "${5:?CA name}" "${6:-1}"
    swtpm_setup --tpm2 --tpmstate "$dir" --create-ek-cert --create-platform-cert \
      --config "$(cd "$ca" && pwd)/setup.conf" --overwrite --logfile "$dir/setup.log" >/dev/null
  fi
  launch
  ;;
restart)
  flags=not-need-init,startup-clear
  stop_pid_file "$dir/pid"
  launch
  ;;
stop)
  stop_pid_file "$dir/pid"
  ;;
*)
  echo "usage: $0 start DIR [--uninitialised | --endorsed CA NAME [LEVELS]] | restart DIR | stop DIR" >&2
  exit 2
  ;;
esac
