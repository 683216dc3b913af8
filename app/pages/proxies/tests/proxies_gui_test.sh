#!/bin/sh
# The proxies page in the real app under Xvfb with the real core, as a new
# user: a subscription from nginx on loopback with three ss-server nodes in
# a select group and a URL-test group, added by an install-config link and
# run at start. The tabs show both groups (tesseract reads them); the
# delay test shows a badge in ms; a tap on a node sends the choice and the
# next curl through the mixed port leaves through that node; the view
# settings sheet switches to the list style, which shows both groups and
# the select group's choice.
#   proxies_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
tests=$(cd "$(dirname "$0")" && pwd)
shell_tests="$tests/../../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin proxies_gui_test proxies Xvfb xdotool tesseract gio nginx ss-server curl python3 openbox
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user
claim_ports
web=$port_base
mixed=$((port_base + 1))
ss_a=$((port_base + 2))
ss_b=$((port_base + 3))
ss_c=$((port_base + 4))
key=loopback-only-test-key

# ---- Peers: nginx (the subscription and the target), three ss-servers ----
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
cat >"$work/nginx/www/sub.yaml" <<YAML
dns:
  enable: true
  nameserver: ["127.0.0.1:$((port_base + 5))"]
proxies:
  - {name: alpha, type: ss, server: 127.0.0.1, port: $ss_a, cipher: chacha20-ietf-poly1305, password: $key}
  - {name: bravo, type: ss, server: 127.0.0.1, port: $ss_b, cipher: chacha20-ietf-poly1305, password: $key}
  - {name: carol, type: ss, server: 127.0.0.1, port: $ss_c, cipher: chacha20-ietf-poly1305, password: $key}
proxy-groups:
  - {name: Pick, type: select, proxies: [alpha, bravo, carol]}
  - {name: Auto, type: url-test, proxies: [alpha, bravo, carol], url: "http://127.0.0.1:$web/", interval: 0}
rules:
  - MATCH,Pick
YAML
echo hello >"$work/nginx/www/index.html"
start_nginx "$web" <<CONF
    location = /sub.yaml { add_header Content-Disposition "attachment; filename=Loopback"; }
CONF
for n in a b c; do
  eval port=\$ss_$n
  ss-server -s 127.0.0.1 -p "$port" -k "$key" -m chacha20-ietf-poly1305 -v >"$work/ss-$n.log" 2>&1 &
  pids="$pids $!"
done
up() { curl -sf -o /dev/null "http://127.0.0.1:$web/sub.yaml"; }
poll 20 up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"

# ---- The app ----
full="0 0 720 720"

start
window
waitlog "[window] start-up complete" 60
link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$web%2Fsub.yaml"
timeout 20 gio open "$link" || fail "gio open"
shows dialog "80 280 560 200" "CANCEL OK" || fail "the confirmation: $(words dialog)"
click_word dialog "OK"
poll 60 logged "install-config: profile " || fail "the profile was not added"
stop
python3 - "$data/shared_preferences.json" "$mixed" "http://127.0.0.1:$web/index.html" <<'PY' || fail "settings"
import json, sys
path, port, test_url = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = json.load(open(path))
c = json.loads(d["config"])
c["appSettingProps"]["autoRun"] = True
# The delay tests ask nginx (nothing else answers on this machine).
c["appSettingProps"]["testUrl"] = test_url
c["patchVortaConfig"]["mixed-port"] = port
d["config"] = json.dumps(c)
json.dump(d, open(path + ".tmp", "w"))
PY
mv "$data/shared_preferences.json.tmp" "$data/shared_preferences.json"
through() { curl -sf -o /dev/null --max-time 3 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$web/index.html"; }

TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Proxies/ProxiesPage.qml start
window
poll 60 through || fail "the core did not listen on $mixed: $(tail -5 "$log")"
waitlog "[window] test page opened"
# Read in parts: over the app's gradient, tesseract passes over words of
# the whole window that it reads alone (the selected card's name).
shows tabs "24 120 672 50" "Pick" "Auto" || fail "the tabs: $(words tabs)"
shows cards "24 170 672 120" "bravo" "carol" || fail "the cards: $(words cards)"
shows chosen "24 170 230 120" "alpha" || fail "the first card: $(words chosen)"
pass "the tab style shows both groups and the three nodes"

# The floating button tests the current group: every card gets a badge.
# (white on the primary colour: not read; at the page's lower right.)
xdotool mousemove --window "$win" 647 679 click 1
shows badges "$full" "ms" || fail "no badge in ms: $(words badges)"
pass "the delay test shows the nodes' delays in ms"

# A tap on carol: the core switches, the next curl leaves through it.
ocr cards $full
before=$(wc -l <"$work/ss-c.log")
click_word cards "carol"
leaves_carol() { through && [ "$(wc -l <"$work/ss-c.log")" -gt "$before" ]; }
poll 20 leaves_carol || fail "the curl did not leave through carol: $(tail -3 "$work/ss-c.log")"
pass "a tap selects carol and the next curl leaves through it"

# The view settings: the list style shows both groups as sections.
shows menu "0 40 720 80" "Proxies" || true
xdotool mousemove --window "$win" 690 80 click 1
shows menu_open "$full" "Settings" || fail "the menu: $(words menu_open)"
click_word menu_open "Settings"
shows sheet "$full" "Style" "List" "Sort" "Layout" || fail "the settings sheet: $(words sheet)"
still_at=""
poll 30 still sheet "$full" "List" || fail "the settings sheet does not come to rest: $(words sheet)"
click_word sheet "List"
xdotool key --window "$win" Escape
shows list "$full" "Pick" "Auto" "Selector" "carol" || fail "the list style: $(words list)"
pass "the settings sheet switches to the list style"
stop
