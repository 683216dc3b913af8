#!/usr/bin/env bash
# Builds the libssh the SSH adapter links: Debian's source package, checked
# against pinned digests, with our patches from third_party-patches/libssh/,
# as a static library in third_party/libssh. Idempotent: when the build there
# carries the stamp of these pins and patches it returns at once.
#
#   scripts/build-libssh.sh            (JOBS=n sets the build's parallelism)
set -euo pipefail
. "$(dirname "$0")/debian-source.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
dest="$root/third_party/libssh"
patches="$root/third_party-patches/libssh"

version='0.10.6-0+deb12u2'
declare -A pinned=(
  ["libssh_0.10.6-0+deb12u2.dsc"]='4e798a40fd3a97317683b818f28a41a6e9658a66da7375c40fe0d45f0168c755'
  ["libssh_0.10.6.orig.tar.xz"]='1861d498f5b6f1741b6abc73e608478491edcf9c9d4b6630eef6e74596de9dc1'
  ["libssh_0.10.6-0+deb12u2.debian.tar.xz"]='42fab6ba35f5338a63f5c593966f4669c41f6192a1262c5575f719ab33cdc1d5'
)
# Client only: no server, SFTP, GSSAPI, zlib, pcap, examples or tests.
cmake_flags=(
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF
  -DWITH_EXAMPLES=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_BENCHMARKS=OFF
  -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_SERVER=OFF -DWITH_SFTP=OFF -DWITH_PCAP=OFF -DWITH_NACL=OFF
  -DWITH_DEBUG_CALLTRACE=OFF -DWITH_SYMBOL_VERSIONING=OFF
  -DCMAKE_INSTALL_PREFIX="$dest" -DCMAKE_INSTALL_LIBDIR=lib
)

stamp=$({
  pins_lines "$version"
  cat "$patches"/*.patch
  echo "${cmake_flags[@]}"
} | sha256sum | cut -d' ' -f1)
if [ -f "$dest/.stamp" ] && [ "$(cat "$dest/.stamp")" = "$stamp" ] && [ -f "$dest/lib/libssh.a" ]; then
  exit 0
fi

need_tools build-libssh cmake cc dpkg-source patch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Unpacking applies Debian's own patches (security fixes); ours go on top.
debian_source build-libssh libssh "$version" "$work"
for p in "$patches"/*.patch; do
  patch -s -p1 -d "$work/src" <"$p"
done

cmake -S "$work/src" -B "$work/build" -G Ninja "${cmake_flags[@]}" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "${JOBS:-2}" >"$work/build.log" 2>&1 || { tail -50 "$work/build.log" >&2; exit 1; }
rm -rf "$dest.new"
DESTDIR="" cmake --install "$work/build" --prefix "$dest.new" >/dev/null
rm -rf "$dest"
mv "$dest.new" "$dest"
echo "$stamp" >"$dest/.stamp"
