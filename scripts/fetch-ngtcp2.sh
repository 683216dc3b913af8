#!/usr/bin/env bash
# Fetches the ngtcp2 that the QUIC layer builds (cmake/ngtcp2.cmake):
# Debian's source package, checked against pinned digests, with our patch
# (a congestion controller of our own through callbacks), unpacked into
# third_party/ngtcp2. Idempotent: when the tree there carries the stamp of
# these pins and this patch it returns at once.
set -euo pipefail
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
  echo "$version"
  for f in "${!pinned[@]}"; do echo "$f ${pinned[$f]}"; done | sort
  cat "$patch_file"
} | sha256sum | cut -d' ' -f1)
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp" ] && [ -f "$dest/lib/ngtcp2_conn.c" ]; then
  exit 0
fi

for tool in dpkg-source patch; do
  command -v "$tool" >/dev/null || { echo "fetch-ngtcp2: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# The source package comes from the archives of the binary ones: their
# deb-src twins, in a sources file of our own (scripts/build-libssh.sh adds
# the same one).
if ! apt-cache showsrc "ngtcp2=$version" 2>/dev/null | grep -q "^Version: $version\$"; then
  src_list=/etc/apt/sources.list.d/krav-deb-src.sources
  if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list.tmp"
    mv "$src_list.tmp" "$src_list"
  fi
  apt-get update -qq </dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq -o APT::Sandbox::User=root --download-only "ngtcp2=$version" </dev/null)
for f in "${!pinned[@]}"; do
  got=$(sha256sum "$work/$f" | cut -d' ' -f1)
  if [ "$got" != "${pinned[$f]}" ]; then
    echo "fetch-ngtcp2: $f has sha256 $got, not the pinned ${pinned[$f]}" >&2
    exit 1
  fi
done
# Unpacking applies Debian's own patches (security fixes); ours goes on top.
(cd "$work" && dpkg-source -q --no-check -x "ngtcp2_$version.dsc" src >/dev/null)
patch -s -p1 -d "$work/src" <"$patch_file"
# Only the library and its GnuTLS crypto are built from it.
rm -rf "$dest.new"
mkdir -p "$dest.new"
cp -a "$work/src/lib" "$work/src/crypto" "$work/src/COPYING" "$dest.new/"
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "$stamp" >"$dest/.stamp"
