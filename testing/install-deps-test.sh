#!/usr/bin/env bash
# install-deps-test.sh FOLDER: scripts/install-deps.sh on stand-ins for
# dpkg, dpkg-query, apt-get and sudo, which play a machine's installed
# packages and foreign architectures and log what is asked of them: each
# purpose installs its own packages and only those, the arm64 architecture
# is added only for arm64, what an installed package provides (NodeSource's
# nodejs, npm) counts as installed, and nothing is installed when nothing is
# missing. Also what the scripts rely on: test's packages hold demo's and
# dev's, and only arm64's are of another architecture. FOLDER is removed at
# the end.
set -euo pipefail
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../scripts/common.sh"
script=$root/scripts/install-deps.sh
folder=${1:?folder}
rm -rf "$folder"
mkdir -p "$folder/bin"
trap 'rm -rf "$folder"' EXIT
bin=$folder/bin

# The stand-ins read the machine from $folder/installed ("PACKAGE
# PROVIDES..." a line) and $folder/foreign, and log to $folder/log.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/bash
# dpkg-query -W -f=FORMAT [PACKAGE]: one package's status, or every
# installed package's status and provides.
[ "$1" = -W ] || exit 2
if [ $# -eq 3 ]; then
  while read -r name provides; do
    [ "$name" = "$3" ] && { printf 'install ok installed'; exit 0; }
  done <"$OSTREL_FAKE/installed"
  exit 1
fi
while read -r name provides; do printf 'install ok installed\t%s\n' "$provides"; done <"$OSTREL_FAKE/installed"
EOF
cat >"$bin/dpkg" <<'EOF'
#!/bin/bash
case "$1" in
  --print-foreign-architectures) cat "$OSTREL_FAKE/foreign" ;;
  --add-architecture) echo "dpkg --add-architecture $2" >>"$OSTREL_FAKE/log" ;;
  *) exit 2 ;;
esac
EOF
cat >"$bin/apt-get" <<'EOF'
#!/bin/bash
echo "apt-get $*" >>"$OSTREL_FAKE/log"
EOF
cat >"$bin/sudo" <<'EOF'
#!/bin/bash
exec "$@"
EOF
chmod +x "$bin"/*
# The commands that the script runs besides them, and no npm.
for tool in awk bash cat env grep id sort; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

# run PURPOSE...: the script on the stand-ins; its status in $status, the
# packages that apt-get was asked to install (sorted, one a line) in
# $installed, and whether it added the arm64 architecture in $added.
run() {
  : >"$folder/log"
  status=0
  env -i PATH="$bin" OSTREL_FAKE="$folder" "$bin/bash" "$script" "$@" >"$folder/out" 2>&1 || status=$?
  installed=$(awk '$1 == "apt-get" && $2 == "install" {
    for (i = 3; i <= NF; i++) if ($i !~ /^-/) print $i }' "$folder/log" | sort)
  added=$(grep -c '^dpkg --add-architecture arm64$' "$folder/log" || true)
}
listed() { "$script" --print "$@"; }

# A machine with nothing of ours, no foreign architecture.
: >"$folder/installed"
: >"$folder/foreign"
for purpose in demo dev test arm64; do
  run "$purpose"
  check "$purpose: status" 0 "$status"
  check "$purpose: installs its packages and only those" "$(listed "$purpose")" "$installed"
done
run demo
check "demo: no arm64 architecture" 0 "$added"
run test
check "test: no arm64 architecture" 0 "$added"
run arm64
check "arm64: adds the arm64 architecture" 1 "$added"
run
check "no purpose: test's and arm64's" "$(listed test arm64)" "$installed"
check "no purpose: adds the arm64 architecture" 1 "$added"
echo arm64 >"$folder/foreign"
run arm64
check "arm64, already a foreign architecture: not added again" 0 "$added"

# NodeSource's nodejs, which provides npm, and the rest of dev's installed
# but for cmake.
{ echo "nodejs nodejs-dev, nodejs-legacy, npm"
  listed dev | grep -vx 'cmake\|nodejs\|npm'; } >"$folder/installed"
run dev
check "dev: what an installed package provides is not installed again" cmake "$installed"
listed test | sed 's/$/ /' >"$folder/installed"
run test
check "test, all installed: status" 0 "$status"
check "test, all installed: apt-get not run" "" "$(cat "$folder/log")"

run demo wayland
check "an unknown purpose: status 2" 2 "$status"
check "an unknown purpose: the usage" 1 "$(grep -c '^usage: .*install-deps.sh \[--print\] \[demo | dev | test | arm64\]' "$folder/out")"
check "an unknown purpose: nothing installed" "" "$(cat "$folder/log")"

# What the scripts that call it rely on.
check "test holds demo's and dev's" "" "$(comm -23 <(listed demo dev) <(listed test))"
check "only arm64's are of another architecture" "" "$(listed test | grep : || true)"
check "arm64's are none of test's" "" "$(comm -12 <(listed arm64) <(listed test))"
report install-deps
