#!/bin/sh
# The panel home in the real app and core under Xvfb, as a new user who
# signs in against the fake panel: the plan's profile has three ss-server
# nodes. The notice shows once (its picture from nginx); a tap on connect
# starts the proxy (curl through the mixed port reaches nginx) and the run
# time counts; the node list shows "Node List", "Global Mode" and a badge
# in ms, and a tap on a node routes through it; with an expired plan "Plan
# Expired" appears and nothing starts, and after the fake panel renews the
# plan, refresh closes the dialog; the account page and the announcements;
# a sign-out while the proxy runs stops it and clears the token, the
# panel's cache keys and the profiles.
#   home_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin home_gui_test home Xvfb xdotool tesseract python3 openssl secret-tool sqlite3 nginx ss-server curl openbox
claim_ports
web=$port_base
mixed=$((port_base + 1))
ss_a=$((port_base + 2))
ss_b=$((port_base + 3))
ss_c=$((port_base + 4))
sskey=loopback-only-test-key
shots="${HOME_GUI_SHOTS:-$work/shots}"
mkdir -p "$shots"

# ---- Peers: nginx (the target and the notice's picture), three ss-servers ----
mkdir -p "$work/nginx/www"
echo hello >"$work/nginx/www/index.html"
python3 - "$work/nginx/www/notice.png" <<'PY'
import struct, sys, zlib
w, h = 320, 120
rows = b"".join(b"\x00" + bytes([30, 120, 200]) * w for _ in range(h))
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
      chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
start_nginx "$web" <<CONF
CONF
for n in a b c; do
  eval port=\$ss_$n
  ss-server -s 127.0.0.1 -p "$port" -k "$sskey" -m chacha20-ietf-poly1305 -v >"$work/ss-$n.log" 2>&1 &
  pids="$pids $!"
done
up() { curl -sf -o /dev/null "http://127.0.0.1:$web/index.html"; }
poll 20 up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"

# ---- The fake panel: one account, its plan's profile, a notice ----
email="home@panel.test"
password="Fixture-Pass-7391"
fx="$work/fixtures"
mkdir -p "$fx"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
echo "$key" >"$fx/key"
cat >"$work/plan.yaml" <<YAML
dns:
  enable: true
  nameserver: ["127.0.0.1:$((port_base + 5))"]
proxies:
  - {name: alpha, type: ss, server: 127.0.0.1, port: $ss_a, cipher: chacha20-ietf-poly1305, password: $sskey}
  - {name: bravo, type: ss, server: 127.0.0.1, port: $ss_b, cipher: chacha20-ietf-poly1305, password: $sskey}
  - {name: carol, type: ss, server: 127.0.0.1, port: $ss_c, cipher: chacha20-ietf-poly1305, password: $sskey}
proxy-groups:
  - {name: Nodes, type: select, proxies: [alpha, bravo, carol]}
rules:
  - MATCH,Nodes
YAML
iv=$(openssl rand -hex 16)
vorta=$({ printf '%s' "$iv" | xxd -r -p; openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$work/plan.yaml"; } |
  base64 -w0 | tr '+/' '-_' | tr -d '=')
printf '[{"email": "%s", "password": "%s", "user": {"vorta": "%s", "planName": "Pro"}}]\n' \
  "$email" "$password" "$vorta" >"$fx/accounts.json"
printf '{"panelType": "xboard"}\n' >"$fx/config.json"
cat >"$fx/home.json" <<JSON
{"plans": {"$email": "active"},
 "alert": {"title": "Maintenance tonight", "context": "Nodes restart at 02:00.",
           "img": "http://127.0.0.1:$web/notice.png"}}
JSON
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"
panel_port=$(sed -n 's/^ready //p' "$work/panel.out")
control() {
  curl -sf --cacert "$work/panel/ca.pem" -o /dev/null -X POST -H 'Content-Type: application/json' \
    --data "$1" "https://127.0.0.1:$panel_port/control" || fail "control $1"
}

start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user
clear_panel_token
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"
full="0 0 720 720"
# snap NAME: the window as a PNG beside the readings.
snap() { python3 "$shell_tests/../../panel/tests/ppm_to_png.py" "$u/$1.ppm" "$shots/$1.png" 2>/dev/null || true; }

type_at() {
  set -- "$1" "$2" "$3" "${4:-0}" $(word_at "$1" "$2")
  click_at "$5" $(($6 + $4))
  xdotool type --delay 20 -- "$3"
}
login_page() { reads "$1" "" "Password" "Register" && ! has "$1" "Confirm"; }

# ---- Sign in once; the next start is signed in ----
start
window
poll 60 login_page login || fail "no login page: $(words login)"
type_at login "Password" "$password"
xdotool key shift+Tab
xdotool type --delay 20 -- "$email"
xdotool key Tab Return
db="$data/database.sqlite"
profile() { sqlite3 "$db" "select label from profiles" 2>/dev/null | grep -qx kProxy; }
poll 60 profile || fail "no kProxy profile after sign-in: $(words login)"
pass "signed in: the plan's profile is stored"
stop
python3 - "$data/shared_preferences.json" "$mixed" "http://127.0.0.1:$web/index.html" <<'PY' || fail "settings"
import json, sys
path, port, test_url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = json.load(open(path))
c = json.loads(d["config"])
c["appSettingProps"]["testUrl"] = test_url
c["patchVortaConfig"]["mixed-port"] = port
d["config"] = json.dumps(c)
json.dump(d, open(path + ".tmp", "w"))
PY
mv "$data/shared_preferences.json.tmp" "$data/shared_preferences.json"
through() { curl -sf -o /dev/null --max-time 3 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$web/index.html"; }

start
window
waitlog "[window] start-up complete" 90
shows bar "$full" "Home" "Account" || fail "no panel bar: $(words bar)"
click_word bar "Home"

# ---- The notice: once, with its picture ----
shows notice "$full" "Maintenance" "SHOW AGAIN TODAY" || fail "no notice: $(words notice)"
snap notice
grep -q "GET /notice.png" "$work/nginx/access.log" || fail "the notice's picture was not fetched"
pass "the notice shows with its picture"
# "Got it" (white on the accent, not read) sits above "Don't show again".
set -- $(word_at notice "AGAIN")
click_at 360 $(($2 - 47))
shows connect "$full" "Tessarvind" "Disconnected" "alpha" || fail "the connect page: $(words connect)"
snap connect
pass "the connect page: the title, the chosen node \"alpha\", \"Disconnected\""

# ---- Connect: the proxy starts, the run time counts ----
set -- $(word_at connect "Disconnected")
cx=360
cy=$(($2 - 190))
click_at "$cx" "$cy"
poll 60 through || fail "the core did not listen on $mixed after connect: $(tail -5 "$log")"
shows started "$full" "Connected" || fail "not connected: $(words started)"
uptime1=$(grep -o -m1 '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' "$u/started.txt" | head -1 || true)
counts() { ocr ticking $full; t=$(cut -d' ' -f5 "$u/ticking.txt" | grep -o -m1 '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$' || true); [ -n "$t" ] && [ "$t" != "$uptime1" ]; }
poll 30 counts || fail "the run time does not count ($uptime1): $(words ticking)"
snap ticking
pass "a tap on connect starts the proxy: curl through the mixed port reaches nginx, the run time counts"

# ---- The node list ----
click_word connect "alpha"
shows nodes "$full" "Node" "Global" "alpha" "bravo" "carol" || fail "the node list: $(words nodes)"
shows badges "$full" "ms" || fail "no badge in ms: $(words badges)"
snap badges
pass "the node list: \"Node List\", \"Global Mode\", a badge in ms"
click_word badges "bravo"
shows chosen "$full" "bravo" "Connected" || fail "the page did not close on bravo: $(words chosen)"
# A named host: the curl to nginx on loopback leaves without a node, and
# bravo's ss-server logs the name it was asked to reach (it cannot resolve
# it; the curl's answer does not matter).
leaves_bravo() {
  through || return 1
  curl -s -o /dev/null --max-time 3 -x "http://127.0.0.1:$mixed" "http://via-bravo.test/" || true
  grep -q "connect to via-bravo.test:80" "$work/ss-b.log"
}
poll 20 leaves_bravo || fail "the curl did not leave through bravo"
pass "a tap on bravo closes the list, the label says bravo, the traffic leaves through it"

# Stop again.
click_at "$cx" "$cy"
shows stopped "$full" "Disconnected" || fail "did not stop: $(words stopped)"

# ---- An expired plan ----
control "{\"plan\": {\"email\": \"$email\", \"variant\": \"expired\"}}"
click_word stopped "Account"
# Shown the first time, the account page syncs and reminds of the plan.
shows reminder "$full" "Plan Expired" "Close" || fail "no reminder on the account page: $(words reminder)"
click_word reminder "Close"
shows account "$full" "Hi," "Online Store" || fail "the account page: $(words account)"
# The refresh button (right of the title) syncs and shows the status.
set -- $(word_at account "Account")
click_at 676 "$2"
shows account_expired "$full" "Plan Expired" "Close" || fail "no status dialog on the account page: $(words account_expired)"
snap account_expired
click_word account_expired "Close"
shows account "$full" "Plan has expired" || fail "the account page's plan card: $(words account)"
snap account
pass "the account page: the manual sync shows \"Plan Expired\", the card says the plan has expired"
click_word account "Home"
shows home_again "$full" "Disconnected" || fail "not back home: $(words home_again)"
click_at "$cx" "$cy"
shows expired "$full" "Plan" "Expired" "Refresh" || fail "no \"Plan Expired\": $(words expired)"
snap expired
! through || fail "the proxy started with an expired plan"
pass "with an expired plan \"Plan Expired\" appears and nothing starts"
control "{\"plan\": {\"email\": \"$email\", \"variant\": \"active\"}}"
click_word expired "Refresh"
lacks renewed "$full" "Expired" || fail "the dialog stayed after the renewal: $(words renewed)"
click_at "$cx" "$cy"
poll 60 through || fail "no start after the renewal"
pass "after the renewal refresh closes the dialog and a tap starts the proxy"

# ---- The announcements ----
set -- $(word_at renewed "Tessarvind")
click_at 680 "$2"
shows notices "$full" "Announcement" "Center" "Maintenance" "Welcome" "restart" "joining" || fail "the announcements: $(words notices)"
snap notices
pass "the announcement center lists the panel's announcements"

# ---- Sign-out while the proxy runs ----
prefs="$data/shared_preferences.json"
cached() {
  python3 - "$prefs" <<'PY'
import json, sys
keys = ["api:user_info", "api:app_config", "api:alert", "api:notice", "api:invite",
        "api:shop", "api:order_list", "api:order_detail", "api:payment_method"]
d = json.load(open(sys.argv[1]))
print(" ".join(k for k in keys if k in d))
PY
}
case " $(cached) " in *" api:user_info "*) ;; *) fail "no cached user record before the sign-out: $(cached)" ;; esac
# The announcement center's back arrow, then the account page.
set -- $(word_at notices "Announcement")
click_at 36 "$2"
shows running "$full" "Connected" "Account" || fail "not back on the connect page: $(words running)"
click_word running "Account"
shows account_on "$full" "Hi," "Online Store" || fail "the account page: $(words account_on)"
# The red "Sign Out" button sits below the menu card, under the bar.
xdotool mousemove --window "$win" 360 450
for i in 1 2 3 4 5 6; do xdotool click 5; done
shows signout "$full" "Invite" "Friends" || fail "not scrolled: $(words signout)"
# Its white label on red is read in a crop of it, inverted.
set -- $(word_at signout "Friends")
button_y=$(($2 + 76))
shows signout_button "40 $((button_y - 20)) 640 40 invert" "SIGN" "OUT" || fail "no sign-out button: $(words signout_button)"
click_at 360 "$button_y"
shows confirm "$full" "sure" "CANCEL" || fail "no sign-out question: $(words confirm)"
snap confirm
# The confirming button is the right one of the dialog's pair.
configs() { grep -c "^call / config GET" "$work/panel.log" || true; }
configs_before=$(configs)
set -- $(word_at confirm "CANCEL")
click_at $((720 - $1)) "$2"
poll 60 login_page signed_out || fail "no login page after the sign-out: $(words signed_out)"
snap signed_out
! through || fail "the proxy still runs after the sign-out"
left=$(timeout 20 secret-tool lookup user auth_token server Tessarvind || true)
[ -z "$left" ] || fail "the token is still in the keyring"
# The login page asks the panel for its configuration again and caches
# that answer: "api:app_config" may come back, from a new call only.
left=$(cached)
if [ "$left" = "api:app_config" ] && [ "$(configs)" -gt "$configs_before" ]; then left=""; fi
[ -z "$left" ] || fail "cache keys left after the sign-out: $left"
[ -z "$(sqlite3 "$db" "select label from profiles" 2>/dev/null)" ] || fail "profiles left after the sign-out"
pass "sign-out while running: the proxy stops, the login page shows, the token, the 9 cache keys and the profiles are gone"
stop
