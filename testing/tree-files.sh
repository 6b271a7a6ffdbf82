# shellcheck shell=bash
# tree_files PATTERN...: the files of the source tree whose names match a
# PATTERN, from the root (the current folder) and sorted. Where the root is
# a git checkout's: the files that git tracks or would track (what
# .gitignore leaves out, build/ with whatever a test or a package's build
# put there, is not the tree's). Elsewhere (a source package): every file
# but .git, node_modules and any build tree (a folder with a CMakeCache.txt:
# obj-*/ in a Debian package's build, rpm-build/ in an RPM's).
tree_files() {
  local names=() pattern builds
  # A package's copy of the tree lies inside the checkout's ignored build/:
  # it is not a checkout of its own.
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
    for pattern in "$@"; do names+=("$pattern" "*/$pattern"); done
    git ls-files --cached --others --exclude-standard -- "${names[@]}" |
      while IFS= read -r file; do if [ -f "$file" ]; then printf '%s\n' "$file"; fi; done | sort -u
    return
  fi
  for pattern in "$@"; do names+=(-o -name "$pattern"); done
  builds=$(find . \( -name .git -o -name node_modules \) -prune -o -name CMakeCache.txt -printf '%h/\n')
  find . \( -name .git -o -name node_modules \) -prune -o -type f \( "${names[@]:1}" \) -print |
    awk -v builds="$builds" '
      BEGIN { n = split(builds, build, "\n") }
      { for (i = 1; i <= n; i++) if (build[i] != "" && index($0, build[i]) == 1) next
        sub(/^\.\//, ""); print }' | sort
}
