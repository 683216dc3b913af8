#!/bin/sh
# A real TUN from the app, in a network namespace of its own (own_netns.sh
# runs this script there): a veth joins it to a server namespace this
# script makes, with a file served on an address only the server has. The
# helper service runs beside a copy of KravCore, so the app starts the
# core through it with the rights TUN needs. As a new user with one
# subscription: the Network page's TUN switch turns on without any
# elevation, the core brings up the "Tessarvind" device with its routes, a
# plain curl (no proxy) to the server's address gets the file byte-exact
# through the device (its counters carry the file); the switch off takes
# the device away, never prompts, and the same curl goes straight out.
#   tun_gui_test.sh TESSARVIND GRAB HELPER
set -eu
app=$1
grab=$2
helper_bin=$3
here=$(dirname "$0")
shell_tests=$here/../../shell/tests
. "$shell_tests/gui_testing.sh"
gui_begin tun_gui_test tun Xvfb xdotool tesseract python3 openbox nginx curl ip
[ -r /dev/net/tun ] || { echo "tun_gui_test: no /dev/net/tun" >&2; exit 77; }
claim_ports
mixed=$port_base
ng=$((port_base + 1))
helper_port=$((port_base + 2))
served_port=$((port_base + 3))

# ---- The server namespace: 10.242.0.1 behind a veth, a file on it ----
srv=tarvix-tun-srv-$$
dev=Tessarvind
netns_down() { ip netns del "$srv" 2>/dev/null || true; }
tun_cleanup() { netns_down; gui_cleanup; }
trap tun_cleanup EXIT INT TERM
ip netns add "$srv" || fail "ip netns add"
in_srv() { ip netns exec "$srv" "$@"; }
ip link add tv-cli type veth peer name tv-srv || fail "veth pair"
ip link set tv-srv netns "$srv"
ip addr add 10.241.0.1/24 dev tv-cli
ip link set tv-cli up
ip route add default via 10.241.0.2
in_srv ip link set lo up
in_srv ip addr add 10.241.0.2/24 dev tv-srv
in_srv ip link set tv-srv up
# The file's address is behind the server, reached by the default route
# alone: the core's routes leave more specific ones (the veth's own
# subnet) to the main table.
in_srv ip addr add 10.242.0.1/32 dev lo
mkdir -p "$work/served"
head -c 4194304 /dev/urandom >"$work/served/blob"
# Not through in_srv: a function started with & is a subshell, and $!
# would be that subshell rather than the server the clean-up ends.
ip netns exec "$srv" python3 -m http.server "$served_port" --bind 10.242.0.1 --directory "$work/served" \
  >"$work/served.log" 2>&1 &
pids="$pids $!"
blob_url="http://10.242.0.1:$served_port/blob"
fetch_blob() { curl -s --noproxy '*' --max-time 20 -o "$work/got" "$blob_url" && cmp -s "$work/got" "$work/served/blob"; }
poll 20 fetch_blob || fail "the served file is not reachable over the veth: $(cat "$work/served.log")"

# ---- The helper beside its KravCore (the digest it pins) ----
mkdir -p "$work/helper"
cp "$helper_bin" "$work/helper/helper"
cp "$(dirname "$app")/KravCore" "$work/helper/KravCore"
KRAV_HELPER_PORT=$helper_port
export KRAV_HELPER_PORT
"$work/helper/helper" >"$work/helper.out" 2>&1 &
pids="$pids $!"
helper_up() { curl -s --max-time 2 "http://127.0.0.1:$helper_port/ping" >/dev/null; }
poll 20 helper_up || fail "the helper does not answer: $(cat "$work/helper.out")"
# The service manager's view: this machine has no systemd, so a stand-in
# systemctl says what systemd would of a unit running this helper.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<EOF
#!/bin/sh
[ "\$1 \$2" = "is-active KravHelperService" ] || exit 4
curl -s --max-time 2 -o /dev/null "http://127.0.0.1:$helper_port/ping" && { echo active; exit 0; }
echo inactive
exit 3
EOF
chmod +x "$work/bin/systemctl"
PATH=$work/bin:$PATH
export PATH

start_xvfb
GSETTINGS_BACKEND=keyfile
XDG_CURRENT_DESKTOP=GNOME
export GSETTINGS_BACKEND XDG_CURRENT_DESKTOP
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# ---- A subscription (all traffic DIRECT) on a loopback nginx ----
start_nginx "$ng" <<'EOF'
EOF
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$work/nginx/www/sub.yaml"
nginx_up() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$ng/sub.yaml"; }
poll 20 nginx_up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
prefs="$data/shared_preferences.json"
stored() { [ -s "$prefs" ]; }
start
window
poll 30 stored || fail "no settings written"
stop
setconfig "c['patchVortaConfig']['mixed-port'] = $mixed
c['appSettingProps']['autoRun'] = True"
start "vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$ng%2Fsub.yaml"
window
shows prompt "40 120 640 480" "Add" "Profile" "OK" || fail "no install-config prompt: $(words prompt)"
click_word prompt "OK"
added() { grep -qF "added and selected" "$log" 2>/dev/null; }
poll 60 added || fail "the subscription was not taken"
stop

# ---- The Network page's TUN switch, the core started by the helper ----
listening() { curl -s -o /dev/null --max-time 2 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$ng/sub.yaml"; }
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
poll 60 listening || fail "the core does not listen on $mixed ($(tail -5 "$log"))"
curl -s --max-time 2 "http://127.0.0.1:$helper_port/logs" >"$work/helper_logs.txt" || true
grep -q "core started" "$work/helper_logs.txt" || fail "the core was not started by the helper: $(cat "$work/helper_logs.txt")"
shows tools "0 0 720 720" "Basic" "configuration" || fail "no tools page: $(words tools)"
scrolled_to() {
  ocr "$1" 0 0 720 720
  grep -q -- " $2\$" "$u/$1.txt" && return 0
  xdotool mousemove --window "$win" 360 400 click --repeat 3 5
  return 1
}
poll 30 scrolled_to tools "Advanced" || fail "no Advanced configuration: $(words tools)"
sleep 1
poll 10 scrolled_to tools "Advanced" || fail "no Advanced configuration: $(words tools)"
click_word tools "Advanced"
shows advanced "0 0 720 720" "Network" "DNS" || fail "no Network entry: $(words advanced)"
click_word advanced "Network"
shows network "0 0 720 720" "System" "TUN" "Stack" || fail "the Network page: $(words network)"
stored_tun() {
  python3 - "$prefs" <<'PY'
import json, sys
print(json.loads(json.load(open(sys.argv[1]))["config"])["patchVortaConfig"]["tun"]["enable"])
PY
}
prompts() { grep -c "\[TUN\] enable requested" "$log" 2>/dev/null || true; }
device_up() { ip link show "$dev" >/dev/null 2>&1; }
device_gone() { ! device_up; }
device_gone || fail "a $dev device before the switch"
click_word network "TUN"
poll 60 device_up || fail "no $dev device after the switch ($(tail -5 "$log"))"
# The routes follow the device: the server's address goes into it.
routed() { ip route get 10.242.0.1 2>/dev/null | grep -q "dev $dev"; }
poll 30 routed || fail "10.242.0.1 is not routed into $dev: $(ip route get 10.242.0.1); $(ip rule show)"
[ "$(stored_tun)" = "True" ] || fail "TUN not stored on: $(stored_tun)"
! grep -qF "[TUN] authorize denied/failed" "$log" || fail "the helper's core was refused TUN"
[ "$(prompts)" -eq 1 ] || fail "TUN asked $(prompts) times"
pass "TUN on through the helper: the $dev device is up, the switch stays on"

# The file through the device: the routes the core set send the plain
# curl into it, the core's own dial leaves by the veth.
# (ip's counters: /sys shows the namespace it was mounted in, not ours.)
rx() {
  ip -j -s link show dev "$dev" 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["stats64"]["rx"]["bytes"])' 2>/dev/null || echo 0
}
rx_before=$(rx)
poll 30 fetch_blob || fail "the file did not come through the TUN ($(tail -5 "$log"))"
size=$(stat -c %s "$work/served/blob")
carried=$(($(rx) - rx_before))
[ "$carried" -ge "$size" ] ||
  fail "the device carried $carried bytes of a $size-byte file; rules: $(ip rule show); routes: $(ip route show table all | grep -v local); core: $(curl -s --max-time 2 "http://127.0.0.1:$helper_port/logs" | tail -20)"
pass "a plain curl to 10.242.0.1 gets the $size-byte file byte-exact through $dev ($carried bytes on it)"
listening || fail "the mixed port stopped serving with TUN on"
ocr network_on 0 0 720 720

# ---- Off: the device goes, no prompt, the curl goes straight out ----
shows network2 "0 0 720 720" "TUN" || fail "the Network page: $(words network2)"
click_word network2 "TUN"
poll 60 device_gone || fail "the $dev device stays after the switch off"
tun_off() { [ "$(stored_tun)" = "False" ]; }
poll 30 tun_off || fail "TUN stays stored on"
[ "$(prompts)" -eq 1 ] || fail "turning TUN off prompted"
fetch_blob || fail "the file does not come straight over the veth after TUN off"
listening || fail "the mixed port stopped serving after TUN off"
pass "TUN off: the device is gone without a prompt, the same curl goes straight out"
stop
