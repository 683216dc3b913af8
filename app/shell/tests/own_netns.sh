#!/bin/sh
# own_netns.sh COMMAND...: runs the command in a network namespace of its
# own (loopback up), so a test can bring up a real TUN, routes and peers
# without touching the machine's network. Everything the command starts
# (session bus, Xvfb, the app, the helper and its core) lives there too:
# their abstract sockets are the namespace's own. Exit 77 (skipped) where
# no namespace can be made: not root, or no unshare or ip.
set -eu
if [ "$(id -u)" -ne 0 ]; then echo "own_netns: needs root for a network namespace" >&2; exit 77; fi
for tool in unshare ip; do
  command -v "$tool" >/dev/null 2>&1 || { echo "own_netns: $tool is not installed" >&2; exit 77; }
done
unshare --net true 2>/dev/null || { echo "own_netns: unshare --net refused" >&2; exit 77; }
exec unshare --net sh -c 'ip link set lo up && exec "$@"' own_netns "$@"
