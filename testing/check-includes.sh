#!/usr/bin/env bash
# Fails when an include of a C or C++ file of the tree breaks a rule of
# testing/include-rules.md, whose tables say what each folder may include
# and which headers are each library's (and how to read them): an include of
# ours not named from the root, a header of a folder or a fake that the
# file's folder may not include, a header of a library that it may not
# include (or one of ours whose rule allows such a library) or of no
# library that the rules name, or a file in a folder that the table does
# not name or says holds no C or C++. Includes in angle brackets whose
# first folder is a top-level folder of the tree, or one that the rules
# name, are ours, as in quotes.
set -euo pipefail
cd "$(dirname "$0")/.."
rules=testing/include-rules.md
source testing/tree-files.sh
files=$(tree_files '*.c' '*.cpp' '*.h')
# The tree's top-level folders: of every file that it holds, not only C's.
tops=$(tree_files '*' | sed -n 's|/.*||p' | sort -u | tr '\n' ' ')
printf '%s\n' "$files" |
awk -v rules="$rules" -v tops="$tops" '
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
  # headerGlob(HEADER, PATTERN): the same for a header, "<sys/stat.h>",
  # where a "*" stands for a name without a "/" or a ".".
  function headerGlob(header, pattern) {
    gsub(/[.+]/, "[&]", pattern)
    gsub(/\*/, "[^/.]*", pattern)
    return header ~ ("^" pattern "$")
  }
  function stem(name) { sub(/\.[^.]*$/, "", name); return name }
  function fail(message) { print message; status = 1 }
  # The libraries, from their table, in its order: library[l] is the name
  # of the l-th, patterns[l] its headers (a space between each two).
  function readLibrary(line,    cell, n, it, i) {
    split(line, cell, / [|] /)
    sub(/^\| /, "", cell[1]); sub(/ \|$/, "", cell[3])
    if (tokens(cell[1], it) != 1) { print rules ": cannot read " cell[1]; exit 2 }
    library[++libraries] = it[1]; known[it[1]] = 1; patterns[libraries] = ""
    n = tokens(cell[3], it)
    for (i = 1; i <= n; i++) patterns[libraries] = patterns[libraries] " " it[i]
    if (!n) { print rules ": no headers for " library[libraries]; exit 2 }
  }
  # The clauses of each folder, from its table: clause c of folder f has the
  # names files[f, c] ("" for every file of f) and the items
  # item[f, c, i], each a kind and a value: "folder common/",
  # "fake display/", "header device-key/modules/inspection.h",
  # "library OpenSSL", "anything", "any-library", "none",
  # "no-code".
  function readFolder(line,    cell, nf, folder, f, nc, clause, c, at, ns, names, s, ni, it, i, n, text) {
    split(line, cell, / [|] /)
    sub(/^\| /, "", cell[1]); sub(/ \|$/, "", cell[3])
    nf = tokens(cell[1], folder)
    nc = split(cell[3], clause, "; ")
    for (f = 1; f <= nf; f++) {
      clauses[folder[f]] = nc; folders++
      top = folder[f]; sub(/\/.*/, "", top); ours[top] = 1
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
        if (text ~ /(^|, )any library$/) item[folder[f], c, ++n] = "any-library"
        ni = tokens(text, it)
        for (i = 1; i <= ni; i++) {
          if (it[i] ~ /\/fake_\*$/) item[folder[f], c, ++n] = "fake " substr(it[i], 1, length(it[i]) - 6)
          else if (it[i] ~ /\/$/) item[folder[f], c, ++n] = "folder " it[i]
          else if (it[i] ~ /\/[^\/]*[.]h$/) item[folder[f], c, ++n] = "header " it[i]
          else if (it[i] in known) item[folder[f], c, ++n] = "library " it[i]
          else { print rules ": cannot read " it[i] " (neither a folder, a header of ours nor a library of its table)"; exit 2 }
        }
        if (!n) { print rules ": cannot read \"" text "\""; exit 2 }
        items[folder[f], c] = n
      }
    }
  }
  # Both tables: the libraries first (the folders name them), each under
  # its heading.
  function readRules(    line, section, pass) {
    for (pass = 1; pass <= 2; pass++) {
      section = ""
      while ((getline line < rules) > 0) {
        if (line ~ /^## /) section = line
        if (line !~ /^\| `/) continue
        if (pass == 1 && section == "## The libraries") readLibrary(line)
        if (pass == 2 && section == "## The folders") readFolder(line)
      }
      close(rules)
    }
    if (!libraries) { print rules ": no table of the libraries"; exit 2 }
    if (!folders) { print rules ": no table of the folders"; exit 2 }
  }
  # libraryOf(HEADER): the first library whose headers match HEADER
  # ("<unistd.h>"), or "".
  function libraryOf(header,    l, n, p, i) {
    for (l = 1; l <= libraries; l++) {
      n = split(patterns[l], p, " ")
      for (i = 1; i <= n; i++) if (headerGlob(header, p[i])) return library[l]
    }
    return ""
  }
  # sortedList(SET, EMPTY): the keys of SET, sorted, joined by ", ".
  function sortedList(set, empty,    m, n, i, sorted, list) {
    n = 0
    for (m in set) {
      for (i = ++n; i > 1 && sorted[i - 1] > m; i--) sorted[i] = sorted[i - 1]
      sorted[i] = m
    }
    list = ""
    for (i = 1; i <= n; i++) list = list (i > 1 ? ", " : "") sorted[i]
    return list == "" ? empty : list
  }
  # rule(FOLDER, NAME, MAY, LIBS): what the file NAME of FOLDER may include,
  # by the rule of its folder and the clauses that name it: our folders and
  # fakes into MAY, libraries into LIBS; and the flags ruleAnything,
  # ruleAnyLibrary, ruleNoCode and ruleNamed (a clause names it).
  function rule(folder, name, may, libs,    c, ns, names, s, matched, i, kv) {
    ruleAnything = ruleAnyLibrary = ruleNoCode = ruleNamed = 0
    for (c = 1; c <= clauses[folder]; c++) {
      if (files[folder, c] != "") {
        ns = split(files[folder, c], names, " "); matched = 0
        for (s = 1; s <= ns; s++) if (glob(name, names[s])) matched = 1
        if (!matched) continue
        ruleNamed = 1
      }
      for (i = 1; i <= items[folder, c]; i++) {
        split(item[folder, c, i], kv, " ")
        if (kv[1] == "folder" || kv[1] == "header") may[kv[2]] = 1
        else if (kv[1] == "fake") may[kv[2] "fake_*"] = 1
        else if (kv[1] == "anything") ruleAnything = ruleAnyLibrary = 1
        else if (kv[1] == "any-library") ruleAnyLibrary = 1
        else if (kv[1] == "no-code") ruleNoCode = 1
        else if (kv[1] == "library") libs[kv[2]] = 1
      }
    }
  }
  BEGIN {
    readRules()
    n = split(tops, topList, " ")
    for (i = 1; i <= n; i++) ours[topList[i]] = 1
  }
  {
    file = $0; folder = file; sub(/[^\/]*$/, "", folder); name = substr(file, length(folder) + 1)
    if (!(folder in clauses)) { fail(file ": " rules " has no rule for " folder); next }
    # What this file may include: the rule of its folder and the clauses that name it.
    delete may; delete libs
    rule(folder, name, may, libs)
    anything = ruleAnything; anyLibrary = ruleAnyLibrary; noCode = ruleNoCode; named = ruleNamed
    if (noCode) { fail(file ": " rules " says that " folder " holds no C or C++"); next }
    allowed = sortedList(may, "nothing of ours")
    allowedLibraries = sortedList(libs, "no library")
    who = folder (named ? name : "")
    number = 0
    while ((getline text < file) > 0) {
      number++
      if (!match(text, /^[ \t]*#[ \t]*include[ \t]*["<][^">]*/)) continue
      header = substr(text, RSTART, RLENGTH); sub(/^[^"<]*/, "", header)
      quoted = substr(header, 1, 1) == "\""; header = substr(header, 2)
      where = file ":" number ": #include " (quoted ? "\"" header "\"" : "<" header ">") ": "
      top = header; sub(/\/.*/, "", top)
      if (!quoted && !(header ~ /\// && top in ours)) {
        l = libraryOf("<" header ">")
        if (l == "") fail(where "a header of no library that " rules " names")
        else if (!anyLibrary && !(l in libs))
          fail(where who " may include " allowedLibraries " of the libraries, not " l)
        continue
      }
      if (header !~ /\//) { fail(where "an include of ours names its folder from the root"); continue }
      if (anything) continue
      headerFolder = header; sub(/[^\/]*$/, "", headerFolder)
      headerName = substr(header, length(headerFolder) + 1)
      if (headerName ~ /^fake_/) {
        if ((headerFolder "fake_*") in may) continue
        if (headerFolder == folder && stem(headerName) == stem(name)) continue
      } else if (headerFolder != folder && !(headerFolder in may) && !(header in may)) {
        fail(where who " may include " allowed " and its own folder but a fake")
        continue
      }
      # A header of ours brings the libraries that its own rule allows: each
      # must be one that the file may include, so that a file of one module
      # does not reach the libraries of the other through a header of ours.
      if (anyLibrary || !(headerFolder in clauses)) continue
      delete headerMay; delete headerLibs
      rule(headerFolder, headerName, headerMay, headerLibs)
      if (ruleAnyLibrary) continue
      delete missing
      for (l in headerLibs) if (!(l in libs)) missing[l] = 1
      if (length(missing))
        fail(where "its rule allows " sortedList(missing, "") ", which " who " may not include")
    }
    close(file)
    checked++
  }
  END {
    if (status) exit status
    print "includes: every rule of " rules " holds in " checked " files"
  }'
