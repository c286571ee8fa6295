#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated machine's main job:
# one node kernel in this process with every module built so far, then a blade
# of four nodes (or --nodes N, four to a blade) powered on by simblade: the
# blade controllers cold-start each node (the applets ramquell and microcode on
# the node's processors: the i386 images on KVM where /dev/kvm is usable, else
# their host builds; WYRM_NODE_CPUS=host|kvm chooses) and hand off to boot; the
# node hosts load their modules and join the fabric; rykd_svcs starts each
# node's services; the heartbeats beat at the controller hub; a node pings
# another over the interconnect; the sample application is launched through
# zlinit across the nodes; the machine stops.
#
#   bash scripts/demo.sh [--nodes N] [--keep] [--fail NID] [--checkpoint] [--dir DIR]
#
# --keep leaves the machine running until Ctrl-C and says how to reach a node
# and how to launch your own program on it (simblade --launch DIR PROGRAM);
# simblade --help lists every option.
#
# The build shows its progress: what the main job runs first, then the rest
# of the tree (tests, benchmarks). A failure in the rest is reported and the
# main job runs all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
jobs=${WYRM_JOBS:-$(nproc)}

# ninja keeps one status line on a terminal; elsewhere it writes a line a
# step, thinned here to one in 50 (and the last), while everything that is
# not a step line (what failed and why) comes whole.
build() {
  if [[ -t 1 ]]; then
    cmake --build --preset "$preset" -j "$jobs" "$@"
  else
    cmake --build --preset "$preset" -j "$jobs" "$@" | awk '
      match($0, /^\[[0-9]+\/[0-9]+\]/) {
        split(substr($0, 2, RLENGTH - 2), at, "/")
        if (at[1] % 50 != 0 && at[1] != at[2]) next
      }
      { print; fflush() }'
  fi
}

bash scripts/setup.sh
echo "demo: configuring build/$preset"
cmake --preset "$preset" >/dev/null
echo "demo: building the main job (simdemo, simblade and the programs it runs)"
build --target simdemo simblade
echo "demo: building the rest of the tree"
if ! build; then
  echo "demo: the rest of the tree did not build (above); the main job runs all the same" >&2
fi
echo
bin=build/$preset/sim
"$bin/nodehost/simdemo"
echo
exec "$bin/blade/simblade" "$@"
