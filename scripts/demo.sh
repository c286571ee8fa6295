#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated machine's main job:
# one node kernel in this process with every module built so far, then a blade of
# four node hosts that the blade controller cold-starts (the applets ramquell and
# microcode on the node's processors: the i386 images on KVM where /dev/kvm is
# usable, else their host builds; WYRM_NODE_CPUS=host|kvm chooses) and boots,
# with the controller hub, ryk beating each node's heartbeat.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default >/dev/null
bin=build/default/sim
"$bin/simdemo"

dir=$(mktemp -d /tmp/wyrmdemo.XXXXXX)
trap 'rm -rf "$dir"' EXIT
echo
echo "blade of four nodes under $dir, cold-started by the blade controller:"
# The node hosts wait for the controller's boot hand-off.
"$bin/l0blade" --dir "$dir/l0" --images build/default/L0/applets "$dir"/nid0 "$dir"/nid1 "$dir"/nid2 \
  "$dir"/nid3 &
blade=$!
"$bin/simmachine" -n 4 -d "$dir" -H -c '
  sleep 2
  for n in "$SIMMACHINE_DIR"/nid*; do
    printf "  %s  nid %s  cname %s\n" "$(basename "$n")" "$(cat "$n/proc/halvern_vyx/nid")" \
      "$(cat "$n/proc/halvern_vyx/cname")"
  done
  echo "controller hub sees:"
  sed "s/^/  /" "$SIMMACHINE_DIR/hub.status"' \
  -- --wait-boot 30 --mem 256M --file /proc/halvern_vyx/nid --file /proc/halvern_vyx/cname \
     l0chan "hub=$dir/hub.sock" nid=%n ryk wyrmnet jobfs dummy numdummies=2
wait "$blade"
