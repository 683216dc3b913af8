#!/bin/sh
# Host discovery in the real app under Xvfb, as a new user, against the
# fake panel: a manifest lists two candidates of which only the second is
# the panel (source "HTTP"); with the manifests gone and no TXT record every
# attempt fails and the failure dialog shows (tesseract reads it); the TXT
# record back, "Try Again" finds the panel through the DNS-over-HTTPS
# resolvers and closes the dialog. https_proxy, all_proxy and a system
# proxy point at a microsocks the test starts: it sees no connection.
#   discovery_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin discovery_gui_test discovery Xvfb xdotool tesseract python3 microsocks curl
claim_ports
socks=$port_base

# ---- The fake panel over a fixture folder, microsocks ----
fx="$work/fixtures"
mkdir -p "$fx"
echo 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f >"$fx/key"
echo '{"main": ["/decoy", ""]}' >"$fx/manifests.json"
echo '{"panel.test": ["/decoy", ""]}' >"$fx/txt.json"
echo '["{base}/manifest/main", "dns://panel.test"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"
port=$(sed -n 's/^ready //p' "$work/panel.out")
control() {
  curl -fsS --noproxy "*" --cacert "$work/panel/ca.pem" -d "$1" "https://127.0.0.1:$port/control" >/dev/null ||
    fail "control $1"
}
microsocks -i 127.0.0.1 -p "$socks" >"$work/microsocks.log" 2>&1 &
pids="$pids $!"

start_xvfb
newuser user
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"
export https_proxy="socks5://127.0.0.1:$socks" HTTPS_PROXY="socks5://127.0.0.1:$socks"
export all_proxy="socks5://127.0.0.1:$socks" ALL_PROXY="socks5://127.0.0.1:$socks"
# The desktop's system proxy (GNOME's settings) on the same peer.
mkdir -p "$HOME/.config"
printf '[Proxy Settings]\nProxyType=1\nhttpsProxy=socks5://127.0.0.1:%s\n' "$socks" >"$HOME/.config/kioslaverc"

start() { "$app" >"$u/app.out" 2>&1 & running=$!; }
stop() { kill "$running"; wait "$running" 2>/dev/null || true; running=""; }
logged() { grep -qF -- "$1" "$log" 2>/dev/null; }
waitlog() { poll "${2:-20}" logged "$1" || fail "\"$1\" not logged"; }
has() { grep -qi -- "$2" "$u/$1.txt"; }
reads() { r_name=$1; shift; ocr "$r_name"; for w in "$@"; do has "$r_name" "$w" || return 1; done; }
misses() { ocr "$1"; ! has "$1" "$2"; }
# below NAME WORD DY: clicks the window's middle DY below the word (the
# retry button's white on blue is no reading for tesseract).
below() {
  b_word=$2 b_dy=$3
  set -- $(grep -i -m1 -- " $b_word\$" "$u/$1.txt" || true)
  [ $# -ge 5 ] || fail "no \"$b_word\" to click below"
  xdotool mousemove --window "$win" 360 $(($2 + b_dy)) click 1
}

# ---- The manifest: two candidates, the second is the panel ----
start
poll 30 mapped || fail "no window ($(cat "$u/app.out"))"
waitlog "[discovery] 候选 2 个（来源：HTTP）"
waitlog "[discovery] 已选 baseURL: 127.*.*.*"
grep -q '^call /decoy config GET' "$work/panel.log" || fail "the decoy was not probed"
grep -q '^call / config GET' "$work/panel.log" || fail "the panel was not probed"
pass "manifest: the second candidate validated"
stop

# ---- Nothing to find: the dialog; the TXT record back: Try Again ----
control '{"manifests": "off", "txt": "off"}'
start
poll 30 mapped || fail "no window ($(cat "$u/app.out"))"
# Four attempts 2, 3 and 5 s apart, then the dialog.
waitlog "[discovery] 发现失败（首次 + 3 次重试），无候选" 40
poll 30 reads dialog "discovery" "failed" || fail "no failure dialog: $(cut -d' ' -f5 "$u/dialog.txt" | tr '\n' ' ')"
pass "the failure dialog shows"
control '{"txt": "on"}'
below dialog "failed" 55
waitlog "[discovery] 候选 2 个（来源：DNS）"
poll 30 misses closed "failed" || fail "the dialog stayed"
pass "Try Again found the panel through DNS and closed the dialog"
stop

[ ! -s "$work/microsocks.log" ] || fail "discovery went through the proxy: $(head -3 "$work/microsocks.log")"
pass "no discovery request reached the proxy"
