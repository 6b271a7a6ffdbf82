#!/usr/bin/env bash
# Static analysis: the checked-in .clang-format's layout of every C and C++
# file; clang-tidy (with the checked-in .clang-tidy) over every source file
# of a configured build, and cppcheck. All must be clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${OSTREL_BUILD_DIR:-$root/build/lint}
# Configured, and the generated Wayland protocol code made: the compile
# commands and that code are all that the analysers need.
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The one generated code: the Wayland protocol's, from wayland-scanner.
cmake --build "$build" --target xdg-output-unstable-v1-client-code \
  xdg-output-unstable-v1-server-code >/dev/null

echo "== clang-format"
mapfile -t sources < <(git -C "$root" ls-files '*.c' '*.cpp' '*.h' | sed "s#^#$root/#")
clang-format-14 --dry-run -Werror "${sources[@]}"
echo "clean"

echo "== clang-tidy"
run-clang-tidy-14 -p "$build" -quiet -j "$(nproc)" "$root/(common|device-key|check|display|testing|bench)/" \
  >"$build/clang-tidy.log" 2>&1 || { grep -E "(warning|error):" "$build/clang-tidy.log"; exit 1; }
echo "clean"

echo "== cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++20 --inline-suppr --library=googletest,openssl,posix \
  --enable=warning,performance,portability --suppress=missingIncludeSystem \
  --suppress="unknownMacro:*/key_file_asn1.c" \
  --project="$build/compile_commands.json"
echo "clean"
