#!/usr/bin/env bash
# Starts or stops a software TPM (swtpm) on loopback for the tests and the
# demo. Its state lives in DIR; commands go to PORT, control to PORT+1.
#   swtpm.sh start DIR PORT [--uninitialised]   (--uninitialised: never sent
#                                                TPM2_Startup, so every
#                                                command fails)
#   swtpm.sh stop DIR
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?state folder}

case "$cmd" in
start)
  port=${3:?port}
  flags=not-need-init,startup-clear
  [ "${4:-}" = --uninitialised ] && flags=not-need-init
  "$0" stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir"
  swtpm socket --tpm2 --tpmstate dir="$dir" \
    --server type=tcp,port="$port",bindaddr=127.0.0.1 \
    --ctrl type=tcp,port=$((port + 1)),bindaddr=127.0.0.1 \
    --flags "$flags" --pid file="$dir/pid" --daemon \
    --log file="$dir/log"${SWTPM_LOG_LEVEL:+,level=$SWTPM_LOG_LEVEL}
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$((port + 1))") 2>/dev/null; then exit 0; fi
    sleep 0.05
  done
  echo "swtpm did not start on port $port" >&2
  exit 1
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    rm -f "$dir/pid"
  fi
  ;;
*)
  echo "usage: $0 start DIR PORT [--uninitialised] | stop DIR" >&2
  exit 2
  ;;
esac
