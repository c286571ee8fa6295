#!/usr/bin/env bash
# Checks that C and C++ sources are laid out as their directory's
# .clang-format says (kernel-side directories carry the kernel's style, the
# rest the root's).
#
#   scripts/check-format.sh            every tracked source
#   scripts/check-format.sh REV        the sources changed since REV
#   scripts/check-format.sh -i [REV]   reformat them instead of checking
#
# CI checks every tracked source, which covers whatever a change touched;
# REV is for a quick look at one's own change.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [[ ${1:-} == -i ]]; then fix=1; shift; fi
pattern=('*.c' '*.h' '*.cpp' '*.hpp' '*.cc')
if [[ $# -gt 0 ]]; then
  mapfile -t files < <(git diff --name-only --diff-filter=d "$1" -- "${pattern[@]}")
else
  mapfile -t files < <(git ls-files -- "${pattern[@]}")
fi
((${#files[@]})) || { echo "check-format: nothing to check"; exit 0; }
if ((fix)); then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}" 2>/tmp/check-format.$$; then
  grep -o '^[^:]*' /tmp/check-format.$$ | sort -u | sed 's/^/check-format: not formatted: /' >&2
  rm -f /tmp/check-format.$$
  echo "check-format: run scripts/check-format.sh -i to lay them out" >&2
  exit 1
fi
rm -f /tmp/check-format.$$
echo "check-format: ${#files[@]} sources laid out as .clang-format says"
