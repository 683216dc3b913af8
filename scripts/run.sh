#!/usr/bin/env bash
# Set-up, build, then the main job: krav-caller drives KravCore the way the
# app does (the built-in configuration: a mixed HTTP/SOCKS proxy on
# 127.0.0.1:26800, everything DIRECT) and prints the core's events. Ctrl-C
# shuts the core down over its channel and ends both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# Only what the main job runs: the tests are built by scripts/test.sh.
bash scripts/build.sh KravCore krav-caller
caller=build/tools/krav-caller
core=build/core/bridge/KravCore
for f in "$caller" "$core"; do
  if [ ! -x "$f" ]; then
    echo "run.sh: $f was not built" >&2
    exit 1
  fi
done
exec "$caller" --core "$core" "$@"
