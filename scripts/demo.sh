#!/usr/bin/env bash
# Installs what is missing, builds, and runs the simulated machine's main job:
# one node kernel in this process with every module built so far, then a blade of
# four node hosts with the controller hub, ryk beating each node's heartbeat.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh default >/dev/null
bin=build/default/sim
"$bin/simdemo"

dir=$(mktemp -d /tmp/wyrmdemo.XXXXXX)
trap 'rm -rf "$dir"' EXIT
echo
echo "blade of four nodes under $dir, with the controller hub:"
"$bin/simmachine" -n 4 -d "$dir" -H -c '
  sleep 2
  for n in "$SIMMACHINE_DIR"/nid*; do
    printf "  %s  nid %s  cname %s\n" "$(basename "$n")" "$(cat "$n/proc/halvern_vyx/nid")" \
      "$(cat "$n/proc/halvern_vyx/cname")"
  done
  echo "controller hub sees:"
  sed "s/^/  /" "$SIMMACHINE_DIR/hub.status"' \
  -- --mem 256M --file /proc/halvern_vyx/nid --file /proc/halvern_vyx/cname \
     l0chan "hub=$dir/hub.sock" nid=%n ryk wyrmnet jobfs dummy numdummies=2
