#!/usr/bin/env bash
# Fetches the ngtcp2 that the QUIC layer builds (cmake/ngtcp2.cmake):
# Debian's source package, checked against pinned digests, with our patch
# (a congestion controller of our own through callbacks), unpacked into
# third_party/ngtcp2. Idempotent: when the tree there carries the stamp of
# these pins and this patch it returns at once.
set -euo pipefail
. "$(dirname "$0")/debian-source.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party/ngtcp2"
patch_file="$root/cmake/patches/ngtcp2-custom-cc.patch"

version='0.12.1+dfsg-1+deb12u1'
declare -A pinned=(
  ["ngtcp2_0.12.1+dfsg-1+deb12u1.dsc"]='43a0c9a8b75fbde41935b5aba7e9f49c6f436365449a57645727d3eb0f46f236'
  ["ngtcp2_0.12.1+dfsg.orig.tar.xz"]='b327a39b1a7510554542602656c4844e1c6c3fe51df34d10cc5792dfcd2043a3'
  ["ngtcp2_0.12.1+dfsg-1+deb12u1.debian.tar.xz"]='a6ca965520533abe7b95685e885688bdb19587119c4f8277c211e62aa1fdb1fd'
)

stamp=$({
  pins_lines "$version"
  cat "$patch_file"
} | sha256sum | cut -d' ' -f1)
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp" ] && [ -f "$dest/lib/ngtcp2_conn.c" ]; then
  exit 0
fi

need_tools fetch-ngtcp2 dpkg-source patch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Unpacking applies Debian's own patches (security fixes); ours go on top.
debian_source fetch-ngtcp2 ngtcp2 "$version" "$work"
patch -s -p1 -d "$work/src" <"$patch_file"
# Only the library and its GnuTLS crypto are built from it.
rm -rf "$dest.new"
mkdir -p "$dest.new"
cp -a "$work/src/lib" "$work/src/crypto" "$work/src/COPYING" "$dest.new/"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "$stamp" >"$dest/.stamp"
