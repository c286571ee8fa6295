#!/usr/bin/env bash
# Checks the layout table of docs/ARCHITECTURE.md against the tree.
#
#   scripts/check-layout.sh
#
# The table is the first markdown table after the heading "## Layout"; its
# first column is a directory path in backticks. The tree is what git tracks.
# Fails on a directory at depth one or two that has no row (directories named
# tests, include or src belong to their parent and need none), on a row that
# names no directory of the tree (any depth), and on a row given twice.
set -euo pipefail
cd "$(dirname "$0")/.."
doc=docs/ARCHITECTURE.md
[[ -f $doc ]] || { echo "check-layout: $doc is missing" >&2; exit 2; }
git rev-parse --git-dir >/dev/null 2>&1 || { echo "check-layout: not a git checkout" >&2; exit 2; }

rows=$(awk '
  /^## / { in_layout = ($0 ~ /^## Layout[[:space:]]*$/); if (seen) exit; next }
  in_layout && /^\|/ {
    seen = 1
    split($0, cell, "|")
    if (match(cell[2], /`[^`]+`/)) {
      path = substr(cell[2], RSTART + 1, RLENGTH - 2)
      sub(/\/+$/, "", path)
      print path
    }
    next
  }
  seen { exit }
' "$doc")
[[ -n $rows ]] || { echo "check-layout: no layout table under \"## Layout\" in $doc" >&2; exit 2; }

# Every directory that holds a tracked file, at any depth.
tree=$(git ls-files | awk -F/ '{
  p = ""
  for (i = 1; i < NF; i++) { p = (p == "" ? $i : p "/" $i); print p }
}' | sort -u)
# The ones that need a row: depth one or two, no tests/include/src part.
need=$(awk -F/ 'NF <= 2 && $NF != "tests" && $NF != "include" && $NF != "src"' <<<"$tree")

fail=0
while read -r dup; do
  [[ -n $dup ]] || continue
  echo "check-layout: \`$dup\` has more than one row in $doc" >&2
  fail=1
done < <(sort <<<"$rows" | uniq -d)
while read -r dir; do
  [[ -n $dir ]] || continue
  echo "check-layout: directory $dir/ has no row in $doc's layout table" >&2
  fail=1
done < <(comm -23 <(echo "$need") <(sort -u <<<"$rows"))
while read -r row; do
  [[ -n $row ]] || continue
  echo "check-layout: row \`$row\` in $doc names no directory of the tree" >&2
  fail=1
done < <(comm -13 <(echo "$tree") <(sort -u <<<"$rows"))

if ((fail)); then
  exit 1
fi
echo "check-layout: $(wc -l <<<"$rows") rows match the tree"
