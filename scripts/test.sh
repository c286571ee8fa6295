#!/usr/bin/env bash
# Installs what is missing, builds and runs every test in one preset:
# default (gcc), asan (ASan+UBSan), tsan (TSan) or clang.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
