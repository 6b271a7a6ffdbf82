#!/usr/bin/env bash
# Starts or stops a headless X server (Xorg with the dummy video driver) for
# the tests and the demo, on the local socket of display :N only (no TCP).
# Its configuration and log live in DIR. With AUTH, a cookie file as xauth
# writes it, the server lets in only clients that show that cookie, as a
# desktop's X server does.
#   xserver.sh start DIR N [AUTH]
#   xserver.sh stop DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/common.sh"
cmd=${1:?start or stop}
dir=${2:?folder}

case "$cmd" in
start)
  n=${3:?display number}
  auth=()
  if [ -n "${4:-}" ]; then auth=(-auth "$4"); export XAUTHORITY=$4; fi
  "$0" stop "$dir"
  rm -rf "$dir"
  mkdir -p "$dir/conf.d"
  cat >"$dir/xorg.conf" <<'CONF'
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 4096 4096
  EndSubSection
EndSection
CONF
  setsid Xorg ":$n" -config "$dir/xorg.conf" -configdir "$dir/conf.d" -noreset \
    -nolisten tcp -novtswitch -sharevts -logfile "$dir/Xorg.log" "${auth[@]}" \
    </dev/null >"$dir/stderr" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    if xrandr -d ":$n" >/dev/null 2>&1; then exit 0; fi
    kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "Xorg did not start on :$n; see $dir/Xorg.log" >&2
  exit 1
  ;;
stop)
  stop_pid_file "$dir/pid"
  ;;
*)
  echo "usage: $0 start DIR N | stop DIR" >&2
  exit 2
  ;;
esac
