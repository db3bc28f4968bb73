#!/usr/bin/env bash
# Fails on an include that runs from a lower layer of Tessaly/ up to a higher one, and on a Qt
# header outside the layers made of Qt widgets. The order below is the one place the layers are
# written down; the README's "How the views are built" describes it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Lowest first. Folders on one line are one layer: they may include each other.
layers='
platform
model
kdbx
editing storage
sync
session cloud autofill
autotype bridge
x11
ui/common
ui/foundation
ui
app
'
# Where Qt may be used: the foundation, the areas' views and the application.
qt_allowed='^Tessaly/(ui/foundation/|ui/[a-z]+/views/|app/)'

git ls-files -z 'Tessaly/*.cpp' 'Tessaly/*.hpp' | xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' /dev/null |
  awk -v layers="$layers" -v qt_allowed="$qt_allowed" '
    BEGIN {
      n = split(layers, lines, "\n"); level = 0
      for (i = 1; i <= n; i++) {
        if (lines[i] == "") continue
        k = split(lines[i], folders, " ")
        for (j = 1; j <= k; j++) rank[folders[j]] = level
        level++
      }
      failed = 0
    }
    # The layer of a path below Tessaly/, or -1.
    function layer(path,    parts) {
      if (path ~ /^ui\/(common|foundation)\//) { split(path, parts, "/"); return rank["ui/" parts[2]] }
      split(path, parts, "/")
      return (parts[1] in rank) ? rank[parts[1]] : -1
    }
    {
      # file:line:#include ...
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2); line = rest; sub(/:.*/, "", line)
      directive = substr(rest, length(line) + 2)
      from = layer(substr(file, 9))
      if (from < 0) {
        if (!(file in told)) print "check-layers: " file " lies in no layer: add its folder to scripts/check-layers.sh"
        told[file] = 1; failed = 1; next
      }
      if (match(directive, /"Tessaly\/[^"]+"/)) {
        included = substr(directive, RSTART + 9, RLENGTH - 10)
        to = layer(included)
        if (to > from) {
          print "check-layers: " file ":" line " includes Tessaly/" included ", a higher layer"
          failed = 1
        }
      } else if (directive ~ /<Q[A-Za-z]+>|<Qt[A-Za-z]*\//) {
        if (file !~ qt_allowed) {
          print "check-layers: " file ":" line " includes a Qt header outside the layers of Qt widgets"
          failed = 1
        }
      }
    }
    END { exit failed }'
