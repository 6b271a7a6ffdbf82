#!/usr/bin/env bash
# configure-test.sh SOURCE FOLDER: a configure of SOURCE on a machine without
# the Wayland protocols (pkg-config shown every package of this one but
# wayland-protocols) stops, and its message names the package to install.
# The build goes to FOLDER, which is removed at the end.
set -euo pipefail
source=$1 folder=$2
rm -rf "$folder"
mkdir -p "$folder/pkgconfig"
for dir in $(pkg-config --variable pc_path pkg-config | tr : ' '); do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] && [ "$(basename "$pc")" != wayland-protocols.pc ] &&
      [ ! -e "$folder/pkgconfig/$(basename "$pc")" ] && ln -s "$pc" "$folder/pkgconfig/"
  done
done
# In an environment of its own: a packager's PKG_CONFIG_PATH (rpmbuild sets
# one) would be searched before the folder.
status=0
env -i PATH="$PATH" PKG_CONFIG_LIBDIR="$folder/pkgconfig" \
  cmake -S "$source" -B "$folder/build" -DBUILD_TESTING=OFF >"$folder/log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  echo "FAIL: configured without wayland-protocols" >&2
  exit 1
fi
if ! tr -s " \n" "  " <"$folder/log" | grep -q "install the package wayland-protocols"; then
  echo "FAIL: the configure's message does not name the package:" >&2
  cat "$folder/log" >&2
  exit 1
fi
grep -A1 "CMake Error" "$folder/log" | head -n 3
rm -rf "$folder"
