#!/usr/bin/env bash
# Fails when a file includes a header of a package that its target does not link directly.
#
# Packages are the folders under src/ that carry a CMakeLists.txt; a file belongs to the
# deepest such folder above it. A package's library may include its own headers and those of
# the packages named in its orvello_package(... DEPS ... PRIVATE_DEPS ...) (or linked with
# target_link_libraries(orvello_<pkg> ... orvello_<dep>)). Test files (*_test.cpp and the
# test_*.h / *_test_*.h helpers beside them) may also include what the package's test target
# links: orvello_test(<pkg> DEPS ...) or target_link_libraries(<pkg>_test ... orvello_<dep>).
# A folder whose CMakeLists.txt declares a program instead (add_executable) is a unit of its
# own that may include what target_link_libraries(<program> ...) links; so are the sources a
# package's folder lists in add_executable(<program> ...). Forward-declaration
# headers (*_fwd.h) declare names only and need no link; anyone may include them.
#
# Usage: scripts/check-layering.sh [source root]   (default: the repository of this script)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
src="$root/src"

find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z |
  xargs -0 grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' |
  sed -E "s|^$src/||; s/:[[:space:]]*#[[:space:]]*include[[:space:]]+\"([^\"]+)\".*/\t\1/" |
  awk -F'\t' -v src="$src" '
    # Adds to table[name] the packages a call names: with sections, the words of its DEPS and
    # PRIVATE_DEPS lists (imported targets, with "::", left out); else its orvello_<pkg> words.
    function add_deps(table, name, words, n, sections,   i, w, on) {
      on = 0
      for (i = 2; i <= n; i++) {
        w = words[i]
        if (sections) {
          if (w == "DEPS" || w == "PRIVATE_DEPS") { on = 1; continue }
          if (w == "SOURCES" || w == "PROPERTIES") { on = 0; continue }
          if (!on || index(w, "::") > 0) continue
        } else if (w !~ /^orvello_/) {
          continue
        }
        sub(/^orvello_/, "", w)
        table[name] = table[name] " " w
      }
    }
    # The calls to fn in the text of one CMakeLists.txt (folder dir, relative to src/).
    function scan(text, fn, dir,   args, n, words, name, i) {
      while (match(text, fn "\\([^)]*\\)")) {
        args = substr(text, RSTART + length(fn) + 1, RLENGTH - length(fn) - 2)
        text = substr(text, RSTART + RLENGTH)
        gsub(/^[ \t]+|[ \t]+$/, "", args)
        n = split(args, words, /[ \t]+/)
        name = words[1]
        if (fn == "orvello_package") {
          pkg[dir] = name
          add_deps(lib, name, words, n, 1)
        } else if (fn == "orvello_test") {
          add_deps(tst, name, words, n, 1)
        } else if (fn == "add_executable") {
          if (!(dir in pkg)) pkg[dir] = name
          # The sources a program lists belong to it, even in the folder of a package.
          for (i = 2; i <= n; i++) prog[(dir == "" ? "" : dir "/") words[i]] = name
        } else if (name ~ /^orvello_/) {
          add_deps(lib, substr(name, 9), words, n, 0)
        } else if (name ~ /_test$/) {
          add_deps(tst, substr(name, 1, length(name) - 5), words, n, 0)
        } else {
          add_deps(lib, name, words, n, 0)
        }
      }
    }
    # The package owning a folder (relative to src/): the deepest package folder at or above it.
    function owner(d) {
      for (;;) {
        if (d in pkg) return pkg[d]
        if (index(d, "/") == 0) return ""
        sub(/\/[^\/]*$/, "", d)
      }
    }
    function dirname(p) {
      if (index(p, "/") == 0) return ""
      sub(/\/[^\/]*$/, "", p)
      return p
    }
    BEGIN {
      cmd = "find \"" src "\" -name CMakeLists.txt | sort"
      while ((cmd | getline list) > 0) {
        text = ""
        while ((getline line < list) > 0) {
          sub(/#.*/, "", line)
          text = text " " line
        }
        close(list)
        dir = substr(list, length(src) + 2)
        sub(/\/?CMakeLists\.txt$/, "", dir)
        scan(text, "orvello_package", dir)
        scan(text, "orvello_test", dir)
        scan(text, "add_executable", dir)
        scan(text, "target_link_libraries", dir)
      }
      close(cmd)
    }
    {
      file = $1; inc = $2
      self = (file in prog) ? prog[file] : owner(dirname(file))
      if (self == "" || index(inc, "/") == 0 || inc ~ /_fwd\.h$/) next
      dep = owner(dirname(inc))
      if (dep == "" || dep == self) next
      allowed = " " lib[self] " "
      base = file; sub(/^.*\//, "", base)
      if (base ~ /_test\.cpp$/ || base ~ /^test_.*\.h$/ || base ~ /_test_.*\.h$/) {
        allowed = allowed " " tst[self] " "
      }
      if (index(allowed, " " dep " ") > 0) next
      printf "layering: src/%s includes \"%s\", but %s does not link %s\n", file, inc, self, dep
      failures++
    }
    END {
      if (failures > 0) {
        printf "layering: %d include(s) of packages not linked\n", failures
        exit 1
      }
      print "layering: every include is of a linked package"
    }
  '
