#!/bin/sh
# The settings roads in the real app under Xvfb with the real core, as a
# new user with one subscription, started: tools -> Basic configuration
# -> the ports dialog ("Mixed Port") takes a new mixed port and the core
# then listens there; Advanced configuration -> DNS: switching the
# override on re-applies and dig on the core's DNS port answers from a
# dnsmasq this test starts as name server; the nameserver list editor
# shows both entries; Reset restores exactly the built-in DNS block.
#   settings_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
here=$(dirname "$0")
shell_tests=$here/../../shell/tests
. "$shell_tests/gui_testing.sh"
gui_begin settings_gui_test settings Xvfb xdotool tesseract python3 openbox dnsmasq dig curl
claim_ports
mixed=$port_base
newmixed=$((port_base + 1))
dm=$((port_base + 2))
coredns=$((port_base + 3))
firstdns=$((port_base + 4))
start_xvfb
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# ---- Peers: dnsmasq as the name server, the subscription over HTTP ----
dnsmasq --keep-in-foreground --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
  --listen-address=127.0.0.1 --port="$dm" --user="$(id -un)" --pid-file="$work/dnsmasq.pid" \
  --address=/probe.test/10.7.7.7 >"$work/dnsmasq.log" 2>&1 &
pids="$pids $!"
dm_up() { [ "$(dig +short +time=1 +tries=1 -p "$dm" @127.0.0.1 probe.test A)" = "10.7.7.7" ]; }
poll 20 dm_up || fail "dnsmasq did not answer: $(cat "$work/dnsmasq.log")"
mkdir -p "$work/sub"
printf 'proxies: []\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,DIRECT\n' >"$work/sub/sub.yaml"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/sub" >"$work/http.out" 2>&1 &
pids="$pids $!"
serving() { grep -q "^Serving HTTP on 127.0.0.1 port [0-9]" "$work/http.out"; }
poll 20 serving || fail "no http server: $(cat "$work/http.out")"
subport=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/http.out")

# ---- The app ----
# scrolled_to NAME WORD: the word on screen (whole, in its case), else the wheel turns the list
# under the pointer on (the caller polls).
scrolled_to() {
  ocr "$1" 0 0 720 720
  grep -q -- " $2\$" "$u/$1.txt" && return 0
  xdotool mousemove --window "$win" 360 400 click --repeat 3 5
  return 1
}
prefs="$data/shared_preferences.json"
stored() { [ -s "$prefs" ]; }
# The stored DNS block as one JSON line (sorted keys).
stored_dns() {
  python3 - "$prefs" <<'PY'
import json, sys
c = json.loads(json.load(open(sys.argv[1]))["config"])
print(json.dumps(c["patchVortaConfig"]["dns"], sort_keys=True))
PY
}

# A first start writes the settings, the built-in DNS block among them.
start
window
poll 30 stored || fail "no settings written"
stop
builtin=$(stored_dns)
# The core's port in this test's block, no system proxy, and a DNS block
# the core can run offline: dnsmasq twice (over UDP and TCP), listening
# on this test's port, no geo databases.
python3 - "$prefs" "$mixed" "$dm" "$firstdns" <<'PY' || fail "settings edit"
import json, sys
path, port, dm, coredns = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
d = json.load(open(path))
c = json.loads(d["config"])
c["patchVortaConfig"]["mixed-port"] = port
c["networkProps"]["systemProxy"] = False
c["appSettingProps"]["autoRun"] = True
dns = c["patchVortaConfig"]["dns"]
ns = "127.0.0.1:" + dm
dns.update({"listen": "127.0.0.1:" + coredns, "enhanced-mode": "normal", "nameserver": [ns, "tcp://" + ns],
            "default-nameserver": [ns], "proxy-server-nameserver": [ns], "fallback": [], "nameserver-policy": {}})
dns["fallback-filter"].update({"geoip": False, "geosite": [], "ipcidr": [], "domain": []})
d["config"] = json.dumps(c)
json.dump(d, open(path, "w"))
PY

link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$subport%2Fsub.yaml"
start "$link"
window
shows prompt "40 120 640 480" "Add" "Profile" "OK" || fail "no install-config prompt: $(words prompt)"
click_word prompt "OK"
added() { grep -qF "added and selected" "$log" 2>/dev/null; }
poll 60 added || fail "the subscription was not taken"
stop
listening() { curl -s -o /dev/null --max-time 2 -x "http://127.0.0.1:$1" "http://127.0.0.1:$subport/sub.yaml"; }
# No bar item opens the tools page yet: the test hook opens it, on a
# start that runs the proxy at once.
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
poll 60 listening "$mixed" || fail "the core does not listen on $mixed ($(tail -5 "$log"))"

# ---- Tools -> Basic configuration -> the ports dialog ----
shows tools "0 0 720 720" "Basic" "configuration" || fail "no Basic configuration: $(words tools)"
click_word tools "Basic"
shows basic "0 0 720 720" "Port" || fail "no port row: $(words basic)"
click_word basic "Port"
shows ports "0 0 720 720" "Mixed" "Port" || fail "no Mixed Port in the dialog: $(words ports)"
pass "tesseract reads \"Mixed Port\" in the ports dialog"
# The field lies under its label.
set -- $(grep -m1 -- " Mixed\$" "$u/ports.txt")
xdotool mousemove --window "$win" $(($1 + 60)) $(($2 + 34)) click 1
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" "$newmixed"
click_word ports "Submit"
poll 40 listening "$newmixed" || fail "the core does not listen on the new port $newmixed ($(tail -5 "$log"))"
pass "the core listens on the new mixed port $newmixed"

# ---- Back to the tools page -> Advanced configuration -> DNS ----
# The page bar's back arrow, top left, once the dialog has gone (a click
# during its exit is lost). Pressed again only when the basic page (its
# title has "Basic" too, the tools page no "LogLevel") still shows 5 s
# later: a second press that lands on the tools page opens its first row.
lacks ports_gone "0 0 720 720" "Submit" || fail "the ports dialog stays: $(words ports_gone)"
sleep 1
back_at=$(date +%s)
tools_again() {
  reads tools2 "0 0 720 720" "Basic" && ! has tools2 "LogLevel" && return 0
  if has tools2 "LogLevel" && [ "$(date +%s)" -ge $((back_at + 5)) ]; then
    xdotool mousemove --window "$win" 45 78 click 1
    back_at=$(date +%s)
  fi
  return 1
}
xdotool mousemove --window "$win" 45 78 click 1
poll 60 tools_again || fail "not back on the tools page: $(words tools2)"
poll 30 scrolled_to tools2 "Advanced" || fail "no Advanced configuration: $(words tools2)"
# The page comes back with a transition: its rows move until it ends.
still_at=""
poll 30 still tools2 "0 0 720 720" "Advanced" || fail "the tools page does not come to rest: $(words tools2)"
click_word tools2 "Advanced"
shows advanced "0 0 720 720" "DNS" || fail "no DNS entry: $(words advanced)"
click_word advanced "DNS"
shows dns "0 0 720 720" "Override" || fail "no Override Dns row: $(words dns)"
answers() { [ "$(dig +short +time=1 +tries=1 -p "$1" @127.0.0.1 probe.test A 2>/dev/null)" = "10.7.7.7" ]; }
# The profile brings its own DNS: nothing listens on the app block's port.
answers "$firstdns" && fail "the core answered on $firstdns before the override"
# The override's switch, right of its title.
set -- $(grep -m1 -- " Override\$" "$u/dns.txt")
override_y=$(($2 + 6))
override_stored() {
  python3 - "$prefs" <<'PY'
import json, sys
c = json.loads(json.load(open(sys.argv[1]))["config"])
sys.exit(0 if c.get("overrideDns") else 1)
PY
}
xdotool mousemove --window "$win" 640 "$override_y" click 1
# A press a loaded machine's page was not ready for is lost: pressed again
# only when the setting was not stored.
if ! poll 10 override_stored; then
  xdotool mousemove --window "$win" 640 "$override_y" click 1
  poll 10 override_stored || fail "the override switch did not take"
fi
poll 40 answers "$firstdns" || fail "no answer from dnsmasq through the core's DNS on $firstdns ($(tail -5 "$log"))"
pass "override on: dig on the core's DNS port $firstdns answers from dnsmasq"
# An edit with the override on re-applies: the listen address moves.
click_word dns "Listen"
shows listen "0 0 720 720" "Submit" || fail "no listen dialog: $(words listen)"
# The field sits above the dialog's Submit.
set -- $(grep -i -m1 -- " Submit\$" "$u/listen.txt")
xdotool mousemove --window "$win" 360 $(($2 - 67)) click 1
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" "127.0.0.1:$coredns"
click_word listen "Submit"
poll 40 answers "$coredns" || fail "the listen edit did not reach the core ($(tail -5 "$log"))"
answers "$firstdns" && fail "the core still answers on $firstdns"
pass "a listen edit re-applies: dig on $coredns answers from dnsmasq"

# ---- The nameserver list in its editor ----
# The row's line from the last reading: "Nameserver" alone, not "Default
# nameserver" nor "Nameserver policy".
lone_line() {
  awk '$5 == "policy" { p[int($2 / 6)] = 1 } $5 == "Nameserver" { n[NR] = $0; y[NR] = int($2 / 6) }
    END { for (i in n) if (!p[y[i]] && !p[y[i] - 1] && !p[y[i] + 1]) { print n[i]; exit } }' "$u/dns2.txt"
}
# Found, and where it was one reading before: the wheel's scroll has settled.
lone_nameserver() {
  ocr dns2 0 0 720 720
  line=$(lone_line)
  if [ -n "$line" ] && [ "$line" = "${last_line:-}" ]; then return 0; fi
  [ -z "$line" ] && xdotool mousemove --window "$win" 360 400 click --repeat 3 5
  last_line=$line
  return 1
}
poll 30 lone_nameserver || fail "no Nameserver row: $(words dns2)"
set -- $line
[ $# -ge 5 ] || fail "no Nameserver row: $(words dns2)"
xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
shows editor "0 0 720 720" "127.0.0.1:$dm" "tcp://127.0.0.1:$dm" || fail "the list editor: $(words editor)"
pass "the nameserver list editor shows 127.0.0.1:$dm and tcp://127.0.0.1:$dm"
xdotool mousemove --window "$win" 45 78 click 1

# ---- Reset puts back exactly the built-in block ----
shows dns3 "0 0 720 720" "DNS" || fail "not back on the DNS page: $(words dns3)"
xdotool mousemove --window "$win" 671 79 click 1
shows confirm "0 0 720 720" "Confirm" || fail "no reset question: $(words confirm)"
click_word confirm "Confirm"
reset_stored() { [ "$(stored_dns)" = "$builtin" ]; }
poll 20 reset_stored || fail "after Reset the stored DNS block differs: $(stored_dns)"
pass "Reset restores exactly the built-in DNS block"
