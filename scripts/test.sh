#!/usr/bin/env bash
# Installs what is missing, builds and runs every test in one preset:
# default (gcc), asan (ASan+UBSan), tsan (TSan) or clang. WYRM_JOBS (default: the
# number of processors) bounds the parallel compiles and tests.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "${WYRM_JOBS:-$(nproc)}"
