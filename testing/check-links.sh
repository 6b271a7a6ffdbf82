#!/usr/bin/env bash
# Fails when a relative link of a Markdown file of the tree names a file
# that is not there, or a section (#anchor) that the Markdown file it names
# has no heading for, and when the README names a manual page, as
# `name(1)` or as a path, that doc/ does not hold.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
# anchors FILE: the anchor of each heading of FILE, as GitHub makes them.
anchors() {
  grep -E '^#{1,6} ' "$1" | sed -E 's/^#+ +//' | tr '[:upper:]' '[:lower:]' |
    sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}
source testing/tree-files.sh
mapfile -t documents < <(tree_files '*.md')
links=0
for document in "${documents[@]}"; do
  folder=$(dirname "$document")
  while IFS=: read -r line link; do
    target=${link#*](}
    target=${target%)}
    case $target in http://* | https://* | mailto:*) continue ;; esac
    links=$((links + 1))
    path=${target%%#*}
    anchor=${target#"$path"}
    anchor=${anchor#\#}
    file=$document
    if [ -n "$path" ]; then
      file=$path
      [ "$folder" = . ] || file=$folder/$path
      if [ ! -e "$file" ]; then
        echo "$document:$line: ($target): no $file"; status=1; continue
      fi
    fi
    if [ -n "$anchor" ] && [[ $file == *.md ]] && ! anchors "$file" | grep -qxF "$anchor"; then
      echo "$document:$line: ($target): $file has no heading for #$anchor"; status=1
    fi
  done < <(grep -noE '\]\([^) ]+\)' "$document" || true)
done
pages=0
while read -r page; do
  pages=$((pages + 1))
  [ -f "doc/$page" ] || { echo "README.md: names $page, which doc/ does not hold"; status=1; }
done < <({ grep -oE '\bostrel-[a-z-]+\([1-8]\)' README.md | sed -E 's/\(([1-8])\)$/.\1/'
           grep -oE '\bdoc/[a-z-]+\.[1-8]\b' README.md | sed 's|^doc/||'; } | sort -u)
[ "$status" -eq 0 ] && echo "links: the ${links} relative links of ${#documents[@]} Markdown files and the ${pages} manual pages that the README names are there"
exit "$status"
