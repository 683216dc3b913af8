#!/usr/bin/env bash
# Set-up, build, then the main job. The core is driven by the app over a
# loopback channel; until the bridge and the app exist this lists what was built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh
echo "Built:"
for f in build/core/bridge/KravCore; do
  [ -x "$f" ] && echo "  $f"
done
echo "KravCore takes one argument, the app's loopback port or socket path;"
echo "the bridge to the app and the app itself are not built yet."
