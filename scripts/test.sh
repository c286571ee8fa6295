#!/usr/bin/env bash
# Installs what is missing, builds and runs every test in one preset:
# default (gcc), asan (ASan+UBSan), tsan (TSan) or clang. WYRM_JOBS (default: the
# number of processors) bounds the parallel compiles and tests. Extra arguments
# go to ctest.
#
# Ends with what the run did not test: the tests CTest reports skipped (every
# case of the program skipped) and the number of skipped cases, from the log
# the tests' main appends to (WYRM_SKIP_LOG).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
shift || true
bash scripts/build.sh "$preset"
out=build/$preset/Testing
mkdir -p "$out"
skips=$PWD/$out/skipped-cases.txt
rm -f "$skips"
rc=0
WYRM_SKIP_LOG=$skips ctest --preset "$preset" -j "${WYRM_JOBS:-$(nproc)}" "$@" \
  | tee "$out/ctest-output.txt" || rc=$?
tests=$(grep -c '\*\*\*Skipped' "$out/ctest-output.txt" || true)
cases=0
[[ -f $skips ]] && cases=$(wc -l <"$skips")
echo "test: $preset: $tests tests skipped, $cases cases skipped"
if ((cases)); then
  sort "$skips" | sed 's/: .*//' | uniq -c | sed 's/^ */test:   /'
fi
exit "$rc"
