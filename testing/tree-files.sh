# shellcheck shell=bash
# tree_files PATTERN...: the files of the source tree whose names match a
# PATTERN, from the root and sorted, without .git, node_modules and any
# build tree (a folder with a CMakeCache.txt, wherever it lies: build/ here,
# obj-*/ in a Debian package's build, rpm-build/ in an RPM's).
tree_files() {
  local names=() pattern builds
  for pattern in "$@"; do names+=(-o -name "$pattern"); done
  builds=$(find . \( -name .git -o -name node_modules \) -prune -o -name CMakeCache.txt -printf '%h/\n')
  find . \( -name .git -o -name node_modules \) -prune -o -type f \( "${names[@]:1}" \) -print |
    awk -v builds="$builds" '
      BEGIN { n = split(builds, build, "\n") }
      { for (i = 1; i <= n; i++) if (build[i] != "" && index($0, build[i]) == 1) next
        sub(/^\.\//, ""); print }' | sort
}
