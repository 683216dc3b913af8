#!/usr/bin/env bash
# Set-up, build, then the main job. With a display (DISPLAY or
# WAYLAND_DISPLAY) that is the desktop app, Tessarvind, which starts
# KravCore beside it and lives in the tray. Without one, krav-caller drives
# KravCore the way the app does (the built-in configuration: a mixed
# HTTP/SOCKS proxy on 127.0.0.1:26800, everything DIRECT) and prints the
# core's events; Ctrl-C shuts the core down over its channel and ends both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
# Only what the main jobs run: the tests are built by scripts/test.sh.
bash scripts/build.sh KravCore krav-caller Tessarvind
caller=build/tools/krav-caller
core=build/core/bridge/KravCore
app=build/app/bin/Tessarvind
for f in "$caller" "$core" "$app"; do
  if [ ! -x "$f" ]; then
    echo "run.sh: $f was not built" >&2
    exit 1
  fi
done
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi
echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY unset): running krav-caller instead of the app" >&2
exec "$caller" --core "$core" "$@"
