#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. "scripts/test.sh asan" does the same
# in the ASan+UBSan build, "scripts/test.sh tsan" in the TSan build.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/build.sh "$preset"
ctest --preset "$preset" -j "$(nproc)"
