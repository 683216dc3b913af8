# Sourced by the scripts that build a Debian source package of our own
# (build-libssh.sh, fetch-ngtcp2.sh, fetch-lwip.sh).
#
# debian_source TOOL PACKAGE VERSION DIR: the source package PACKAGE at
# VERSION, downloaded into DIR, every file named in the caller's `pinned`
# array (file → SHA-256) checked, then unpacked into DIR/src with Debian's
# own patches applied. TOOL names the caller in its messages. The source
# comes from the deb-src twins of the binary archives, in a sources file of
# our own added once.
debian_source() {
  local tool=$1 package=$2 version=$3 dir=$4 f got
  if ! apt-cache showsrc "$package=$version" 2>/dev/null | grep -q "^Version: $version\$"; then
    local src_list=/etc/apt/sources.list.d/krav-deb-src.sources
    if [ ! -f "$src_list" ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list.tmp"
      mv "$src_list.tmp" "$src_list"
    fi
    apt-get update -qq </dev/null
  fi
  (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root --download-only "$package=$version" </dev/null)
  for f in "${!pinned[@]}"; do
    got=$(sha256sum "$dir/$f" | cut -d' ' -f1)
    if [ "$got" != "${pinned[$f]}" ]; then
      echo "$tool: $f has sha256 $got, not the pinned ${pinned[$f]}" >&2
      return 1
    fi
  done
  (cd "$dir" && dpkg-source -q --no-check -x "${package}_$version.dsc" src >/dev/null)
}

# pins_lines VERSION: VERSION and the caller's `pinned` array, one line a
# file, in a fixed order; the caller hashes them with what else its tree is
# built from (our patches, flags) into the stamp that tells a tree is current.
pins_lines() {
  local f
  echo "$1"
  for f in "${!pinned[@]}"; do echo "$f ${pinned[$f]}"; done | sort
}

# need_tools TOOL NAME...: fails with a clear message unless every NAME is on
# the PATH.
need_tools() {
  local tool=$1 name
  shift
  for name in "$@"; do
    command -v "$name" >/dev/null || { echo "$tool: $name is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}
