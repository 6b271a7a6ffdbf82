#!/usr/bin/env bash
# Fails when an include of a C or C++ file of the tree breaks a rule of
# testing/include-rules.md, whose table says what each folder may include
# (and how to read it): an include of ours not named from the root, a
# header of a folder or a fake that the file's folder may not include, a
# library header that what ships from a folder may not include, or a file
# in a folder that the table does not name or says holds no C or C++.
set -euo pipefail
cd "$(dirname "$0")/.."
rules=testing/include-rules.md
source testing/tree-files.sh
tree_files '*.c' '*.cpp' '*.h' |
awk -v rules="$rules" '
  # tokens(TEXT, LIST): the `quoted` names of TEXT into LIST; their count.
  function tokens(text, list,    n) {
    n = 0
    while (match(text, /`[^`]*`/)) {
      list[++n] = substr(text, RSTART + 1, RLENGTH - 2)
      text = substr(text, RSTART + RLENGTH)
    }
    return n
  }
  # glob(NAME, PATTERN): whether NAME matches PATTERN, a name with "*"s.
  function glob(name, pattern) {
    gsub(/\./, "[.]", pattern)
    gsub(/\*/, ".*", pattern)
    return name ~ ("^" pattern "$")
  }
  function stem(name) { sub(/\.[^.]*$/, "", name); return name }
  function fail(message) { print message; status = 1 }
  # The clauses of each folder, from the table: clause c of folder f has the
  # names files[f, c] ("" for every file of f) and the items
  # item[f, c, i], each a kind and a value: "folder common/",
  # "fake display/", "library openssl/", "anything", "none", "no-code".
  function readRules(    line, cell, nf, folder, f, nc, clause, c, at, ns, names, s, ni, it, i, n) {
    while ((getline line < rules) > 0) {
      if (line !~ /^\| `/) continue
      split(line, cell, / [|] /)
      sub(/^\| /, "", cell[1]); sub(/ \|$/, "", cell[3])
      nf = tokens(cell[1], folder)
      nc = split(cell[3], clause, "; ")
      for (f = 1; f <= nf; f++) {
        clauses[folder[f]] = nc; folders++
        for (c = 1; c <= nc; c++) {
          text = clause[c]; files[folder[f], c] = ""
          if ((at = index(text, ": ")) > 0) {
            ns = tokens(substr(text, 1, at - 1), names)
            for (s = 1; s <= ns; s++) files[folder[f], c] = files[folder[f], c] " " names[s]
            text = substr(text, at + 2)
          }
          n = 0
          if (text ~ /^anything/) item[folder[f], c, ++n] = "anything"
          if (text ~ /^no C or C\+\+/) item[folder[f], c, ++n] = "no-code"
          if (text ~ /^nothing of ours/) item[folder[f], c, ++n] = "none"
          ni = tokens(text, it)
          for (i = 1; i <= ni; i++) {
            if (it[i] ~ /^</) item[folder[f], c, ++n] = "library " substr(it[i], 2)
            else if (it[i] ~ /\/fake_\*$/) item[folder[f], c, ++n] = "fake " substr(it[i], 1, length(it[i]) - 6)
            else if (it[i] ~ /\/$/) item[folder[f], c, ++n] = "folder " it[i]
            else { print rules ": cannot read " it[i]; exit 2 }
          }
          if (!n) { print rules ": cannot read \"" text "\""; exit 2 }
          items[folder[f], c] = n
        }
      }
    }
    close(rules)
    if (!folders) { print rules ": no table"; exit 2 }
  }
  BEGIN { readRules() }
  {
    file = $0; folder = file; sub(/[^\/]*$/, "", folder); name = substr(file, length(folder) + 1)
    if (!(folder in clauses)) { fail(file ": " rules " has no rule for " folder); next }
    # What this file may include: the rule of its folder and the clauses that name it.
    delete may; delete library; anything = 0; noCode = 0; named = 0; allowed = ""
    for (c = 1; c <= clauses[folder]; c++) {
      if (files[folder, c] != "") {
        ns = split(files[folder, c], names, " "); matched = 0
        for (s = 1; s <= ns; s++) if (glob(name, names[s])) matched = 1
        if (!matched) continue
        named = 1
      }
      for (i = 1; i <= items[folder, c]; i++) {
        split(item[folder, c, i], kv, " ")
        if (kv[1] == "folder") may[kv[2]] = 1
        else if (kv[1] == "fake") may[kv[2] "fake_*"] = 1
        else if (kv[1] == "anything") anything = 1
        else if (kv[1] == "no-code") noCode = 1
        else if (kv[1] == "library" && files[folder, c] == "") library[kv[2]] = 1
      }
    }
    if (noCode) { fail(file ": " rules " says that " folder " holds no C or C++"); next }
    if (named) delete library
    n = 0
    for (m in may) {
      for (i = ++n; i > 1 && sorted[i - 1] > m; i--) sorted[i] = sorted[i - 1]
      sorted[i] = m
    }
    for (i = 1; i <= n; i++) allowed = allowed (i > 1 ? ", " : "") sorted[i]
    if (allowed == "") allowed = "nothing of ours"
    number = 0
    while ((getline text < file) > 0) {
      number++
      if (!match(text, /^[ \t]*#[ \t]*include[ \t]*["<][^">]*/)) continue
      header = substr(text, RSTART, RLENGTH); sub(/^[^"<]*/, "", header)
      quoted = substr(header, 1, 1) == "\""; header = substr(header, 2)
      where = file ":" number ": #include " (quoted ? "\"" header "\"" : "<" header ">") ": "
      for (l in library)
        if (index(header, l) == 1) fail(where "what ships from " folder " includes no " l)
      if (!quoted) continue
      if (header !~ /\//) { fail(where "an include of ours names its folder from the root"); continue }
      if (anything) continue
      headerFolder = header; sub(/[^\/]*$/, "", headerFolder)
      headerName = substr(header, length(headerFolder) + 1)
      if (headerName ~ /^fake_/) {
        if ((headerFolder "fake_*") in may) continue
        if (headerFolder == folder && stem(headerName) == stem(name)) continue
      } else if (headerFolder == folder || headerFolder in may) continue
      fail(where folder (named ? name : "") " may include " allowed " and its own folder but a fake")
    }
    close(file)
    checked++
  }
  END {
    if (status) exit status
    print "includes: every rule of " rules " holds in " checked " files"
  }'
