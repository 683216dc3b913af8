#!/usr/bin/env bash
# Fetches the lwIP that the stack layer builds (cmake/lwip.cmake): Debian's
# source package, checked against pinned digests, unpacked into
# third_party/lwip. We compile it with options of our own
# (core/net/stack/lwip_port/lwipopts.h) instead of linking Debian's
# liblwip, whose build fixes a 128 KiB window, a 64 KiB send buffer and no
# SACK. Idempotent: when the tree there carries the stamp of these pins it
# returns at once.
set -euo pipefail
. "$(dirname "$0")/debian-source.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party/lwip"
patches="$root/third_party-patches/lwip"

version='2.1.3+dfsg1-2'
declare -A pinned=(
  ["lwip_2.1.3+dfsg1-2.dsc"]='8d8f944db8e6d542fc2d6f01559078fb1b5dda71651c67ee5fa3571ed1342c50'
  ["lwip_2.1.3+dfsg1.orig.tar.xz"]='0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24'
  ["lwip_2.1.3+dfsg1-2.debian.tar.xz"]='c5a48413d362cc757032cdd58f528f75eb64ee781ca46ca24f010b49b0e62a90'
)

stamp=$({
  pins_lines "$version"
  if [ -d "$patches" ]; then cat "$patches"/*.patch; fi
} | sha256sum | cut -d' ' -f1)
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp" ] && [ -f "$dest/src/core/tcp.c" ]; then
  exit 0
fi

need_tools fetch-lwip dpkg-source patch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Unpacking applies Debian's own patches (its fixes and its unix port);
# ours, if any, go on top.
debian_source fetch-lwip lwip "$version" "$work"
if [ -d "$patches" ]; then
  for p in "$patches"/*.patch; do
    patch -s -p1 -d "$work/src" <"$p"
  done
fi
# The stack's sources and headers and the unix port's sys_arch only: the
# options and arch headers are ours, and no apps, PPP or 6LoWPAN.
rm -rf "$dest.new"
mkdir -p "$dest.new/src" "$dest.new/port"
cp -a "$work/src/src/core" "$work/src/src/api" "$work/src/src/include" "$work/src/src/netif" "$dest.new/src/"
cp -a "$work/src/port/sys_arch.c" "$dest.new/port/"
cp -a "$work/src/COPYING" "$dest.new/"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "$stamp" >"$dest/.stamp"
