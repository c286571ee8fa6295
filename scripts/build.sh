#!/usr/bin/env bash
# Configures and builds one preset (default, asan, tsan or clang).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${WYRM_JOBS:-$(nproc)}"
