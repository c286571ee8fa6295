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
#   bash scripts/demo.sh [--nodes N] [--keep]
#
# --keep leaves the machine running until Ctrl-C and says how to reach a node.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default >/dev/null
bin=build/default/sim
"$bin/nodehost/simdemo"
echo
exec "$bin/blade/simblade" "$@"
