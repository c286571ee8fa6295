#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated machine's main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default >/dev/null
exec build/default/sim/simdemo "$@"
