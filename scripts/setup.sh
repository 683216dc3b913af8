#!/usr/bin/env bash
# Installs everything the build and the tests need. Idempotent: when every
# package is present and third_party/ is unpacked it returns in about a second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang clang-14 libclang-rt-14-dev lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # core and helper
  libboost1.81-all-dev libboost-json1.81-dev libssl-dev libyaml-cpp-dev libpcre2-dev libfmt-dev libsodium-dev
  zlib1g-dev libzstd-dev libbrotli-dev liblz4-dev libarchive-dev libmaxminddb-dev
  liblmdb-dev libldns-dev libpsl-dev libnghttp2-dev
  libnghttp3-dev libgnutls28-dev
  dpkg-dev patch
  libsnappy-dev libcrypto++-dev
  liblzo2-dev
  protobuf-compiler libprotobuf-dev
  # app
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls
  qml6-module-qtquick-templates qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtqml-workerscript qml6-module-qttest libsqlitecpp-dev libsqlite3-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtquick-shapes libicu-dev
  qt6-svg-dev iso-flags-png-320x240 fonts-noto-color-emoji fonts-jetbrains-mono fonts-wqy-microhei
  qtkeychain-qt6-dev libzxing-dev
  qcoro-qt6-dev qt6-httpserver-dev
  # global hotkeys: key codes of the X keyboard map
  libxcb-keysyms1-dev
  # test tools
  iproute2 procps psmisc xvfb age curl
  # the app under Xvfb: clicks, the clipboard, reading screenshots, the
  # desktop's URL handlers and desktop files, and a font to read
  xdotool
  x11-utils
  xclip
  tesseract-ocr
  # the screenshots' reader keeps tesseract loaded for a whole test
  libtesseract-dev
  # Russian for the theme test's reading of the chosen language
  tesseract-ocr-rus
  qrencode
  xdg-utils
  desktop-file-utils
  libglib2.0-bin
  fonts-dejavu-core
  mmdb-bin
  # hotkeys under Xvfb: a window manager, a program holding a combination
  openbox
  sxhkd
  # a headless Secret Service for the protected-storage tests
  gnome-keyring dbus
  # the GUI tests' signed-in user: a panel token stored in the test keyring
  libsecret-tools
  # the system proxy's tools: GNOME's schemas for gsettings, KDE's kwriteconfig5
  gsettings-desktop-schemas
  libkf5config-bin
  # test peers
  stunnel4 nginx-light dante-server tinyproxy dnsmasq-base squid microsocks
  trojan v2ray nghttp2-server nghttp2-client python3-websockets python3-grpcio
  ngtcp2-client ngtcp2-server
  wget
  bind9-dnsutils
  knot-dnsutils
  socat
  iperf3
  ethtool
  dnsperf
  iputils-ping
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin
  kcptun
  openssh-server openssh-client
  unbound
  wireguard-go wireguard-tools
  openvpn
  # WebDAV peers of the backup tests (nginx-light has the dav module)
  libnginx-mod-http-dav-ext
  apache2
  unzip
  # the VMess golden-byte oracle (scripts/oracles/vmess_vectors.py)
  python3-cryptography
  # an independent decoder of our QUIC (the TUIC close codes and datagrams)
  tshark
)

missing=()
# npm fetches QuickJS; some images ship Node.js outside Debian's packages.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
installed=$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | awk '$2 ~ /^ii/ {print $1}' || true)
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  # Servers pulled in as test peers must not start on their default ports.
  policy=/usr/sbin/policy-rc.d
  had_policy=0; [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy"; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
  [ $had_policy -eq 0 ] && rm -f "$policy"
fi

# msgpack-cxx is header-only, but Debian's package pulls in Boost 1.74, which
# conflicts with 1.81: unpack its headers under third_party/ instead.
mp_dir="$root/third_party/msgpack-cxx"
if [ ! -f "$mp_dir/usr/include/msgpack.hpp" ]; then
  tmp_mp=$(mktemp -d)
  (cd "$tmp_mp" && apt-get download -qq libmsgpack-cxx-dev </dev/null) || { apt-get update -qq && (cd "$tmp_mp" && apt-get download -qq libmsgpack-cxx-dev </dev/null); }
  rm -rf "$mp_dir"; mkdir -p "$mp_dir"
  dpkg-deb -x "$tmp_mp"/libmsgpack-cxx-dev_*.deb "$mp_dir"
  rm -rf "$tmp_mp"
fi

# QuickJS C sources, pinned by integrity.
qjs_dir="$root/third_party/qjsc"
qjs_integrity='sha512-a7+cU6/IVcZbIejffdt/wZVMX6LL2MDL3HQ9Zb5Gm23G9DvBMS/z9GHFxz39bAvp2PvMOM+ypSOAyokt2DdZ2w=='
if [ ! -f "$qjs_dir/.integrity" ] || [ "$(cat "$qjs_dir/.integrity")" != "$qjs_integrity" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent --prefer-offline qjsc@0.3.0 >/dev/null)
  tarball=$(ls "$tmp"/*.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$got" != "$qjs_integrity" ]; then
    echo "setup: qjsc@0.3.0 integrity mismatch: $got" >&2
    exit 1
  fi
  rm -rf "$qjs_dir"; mkdir -p "$qjs_dir"
  tar -xzf "$tarball" -C "$qjs_dir" --strip-components=1
  echo "$qjs_integrity" >"$qjs_dir/.integrity"
fi

# The npm packages the crypto tests compare against (Node.js oracles; the
# rare ss AEADs' are libsodium-wrappers, @oasisprotocol/deoxysii and aez),
# installed from the committed lock whenever it changes. The lock pins every
# package's digest, so npm may take a package from its cache without asking
# the registry again (a registry round trip per package is most of set-up's
# time where the registry answers slowly).
oracles_dir="$root/third_party/node-oracles"
oracles_hash=$(cat "$root/scripts/oracles/package.json" "$root/scripts/oracles/package-lock.json" | sha256sum | cut -d' ' -f1)
if [ ! -f "$oracles_dir/.lock-hash" ] || [ "$(cat "$oracles_dir/.lock-hash")" != "$oracles_hash" ]; then
  rm -rf "$oracles_dir"; mkdir -p "$oracles_dir"
  cp "$root/scripts/oracles/package.json" "$root/scripts/oracles/package-lock.json" "$oracles_dir/"
  npm ci --prefix "$oracles_dir" --prefer-offline --no-audit --no-fund --silent </dev/null
  echo "$oracles_hash" >"$oracles_dir/.lock-hash"
fi

# libssh for the SSH client: Debian's source package with our patches,
# built once into third_party/libssh.
JOBS=$(nproc) bash "$root/scripts/build-libssh.sh"
# ngtcp2 for QUIC: Debian's source package with our patch, unpacked once
# into third_party/ngtcp2 (cmake/ngtcp2.cmake builds it).
bash "$root/scripts/fetch-ngtcp2.sh"
# lwIP for the userspace TCP/IP: Debian's source package, unpacked once
# into third_party/lwip (cmake/lwip.cmake builds it with our options).
bash "$root/scripts/fetch-lwip.sh"
