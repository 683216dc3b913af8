#!/bin/sh
# The dashboard in the real app under Xvfb with the real core, as a new
# user: a subscription (served on loopback) routes everything to a
# microsocks peer; after start, a curl download from nginx through the
# core's mixed port shows a speed above 0, the totals grow and the memory
# card shows a figure; the outbound mode card's choice reaches the core
# (Direct: the next curl goes without the stopped peer; Rule: it fails);
# tesseract reads "Network speed" and "Traffic usage"; the stored card
# order survives a restart.
#   dashboard_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
shell_tests="$(dirname "$0")/../../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin dashboard_gui_test dashboard Xvfb xdotool tesseract python3 openbox nginx microsocks curl
claim_ports
mixed=$port_base
socks=$((port_base + 1))
web=$((port_base + 2))
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# ---- Peers: nginx with a 4 MiB file, microsocks, the subscription ----
mkdir -p "$work/nginx/www" "$work/nginx/logs" "$work/sub"
# big: a download long enough (at 2 MB/s) to outlast what the buffers on
# the way take in at once; mid: a step of the totals; small: a probe.
head -c 33554432 /dev/urandom >"$work/nginx/www/big.bin"
head -c 4194304 /dev/urandom >"$work/nginx/www/mid.bin"
head -c 65536 /dev/urandom >"$work/nginx/www/small.bin"
# nginx's workers run as another user: the files must be theirs to read.
chmod o+rx "$work" "$work/nginx" "$work/nginx/www"
chmod o+r "$work/nginx/www/"*.bin
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$web; root $work/nginx/www; }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
pids="$pids $!"
microsocks -i 127.0.0.1 -p "$socks" >"$work/microsocks.log" 2>&1 &
socks_pid=$!
pids="$pids $socks_pid"
printf 'proxies:\n  - {name: peer, type: socks5, server: 127.0.0.1, port: %s}\ndns:\n  enable: true\n  nameserver: [127.0.0.1:1]\nrules:\n  - MATCH,peer\n' "$socks" >"$work/sub/sub.yaml"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/sub" >"$work/http.out" 2>&1 &
pids="$pids $!"
serving() { grep -q "^Serving HTTP on 127.0.0.1 port [0-9]" "$work/http.out"; }
poll 20 serving || fail "no http server: $(cat "$work/http.out")"
subport=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/http.out")
web_up() { curl -fs -o /dev/null "http://127.0.0.1:$web/small.bin"; }
poll 20 web_up || fail "nginx did not answer: $(cat "$work/nginx/stderr")"

# ---- The app ----
prefs="$data/shared_preferences.json"
stored() { [ -s "$prefs" ]; }

# A first start writes the settings; the core's port goes into this
# test's block and the system proxy stays off (the desktop's own is not
# the test's to change); the board: speed, memory, traffic, mode.
start
window
poll 30 stored || fail "no settings written"
stop
python3 - "$prefs" "$mixed" <<'PY' || fail "settings edit"
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
d = json.load(open(path))
c = json.loads(d["config"])
c["patchVortaConfig"]["mixed-port"] = port
c["networkProps"]["systemProxy"] = False
c["appSettingProps"]["dashboardWidgets"] = ["networkSpeed", "memoryInfo", "trafficUsage", "outboundMode"]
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
# The link switched to the profiles page; a new start opens on the
# dashboard, the app's first page.
stop
start
window
shows board "0 0 720 560" "Network" "speed" "Traffic" "usage" "Memory" || fail "the board: $(words board)"
pass "tesseract reads \"Network speed\", \"Traffic usage\" and \"Memory info\" on the dashboard"

# The start button: bottom right above the bar, once a profile exists.
started() { grep -qF "startListener" "$log" 2>/dev/null || curl -s -o /dev/null --max-time 2 -x "socks5h://127.0.0.1:$mixed" "http://127.0.0.1:$web/" ; }
press_start() {
  screenshot "$u/fab.ppm" || return 1
  set -- $(python3 - "$u/fab.ppm" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
magic, size, depth, px = data.split(b'\n', 3)
w, h = map(int, size.split())
# The button's filled face: the lowest, rightmost saturated block above the bar (y < 620).
best = None
for y in range(620, 300, -2):
    for x in range(w - 8, w // 2, -2):
        r, g, b = px[(y * w + x) * 3:(y * w + x) * 3 + 3]
        if max(r, g, b) - min(r, g, b) > 60:
            best = (x - 20, y - 20)
            break
    if best: break
print(*(best or (0, 0)))
PY
)
  [ "$1" -gt 0 ] || return 1
  xdotool mousemove --window "$win" "$1" "$2" click 1
}
through() { curl -fsS -o /dev/null --max-time 10 -x "socks5h://127.0.0.1:$mixed" "http://127.0.0.1:$web/small.bin"; }
# One press: the start goes out 300 ms later and the core opens its ports.
poll 30 press_start || fail "no start button"
poll 40 through || fail "no download through the mixed port $mixed ($(tail -5 "$log"))"
pass "started from the dashboard: curl downloads from nginx through the core and microsocks"

# ---- Speed, totals and memory ----
# totals: the download total as "value unit" from the traffic card (right column).
total_of() {
  # The values' column and the units' column apart: the arrows before the
  # values read as digits otherwise.
  ocr "$1" 515 120 120 420
  cp "$u/$1.txt" "$u/$1.values"
  ocr "$1" 640 120 80 420
  python3 - "$u/$1.values" "$u/$1.txt" <<'PY'
import re, sys
units = {"B": 1, "KB": 1024, "MB": 1024 ** 2, "GB": 1024 ** 3}
values = [l.split() for l in open(sys.argv[1]) if len(l.split()) == 5]
names = [l.split() for l in open(sys.argv[2]) if len(l.split()) == 5]
best = 0
for v in values:
    if re.fullmatch(r"\d+(\.\d)?", v[4]):
        for n in names:
            if n[4] in units and abs(int(n[1]) - int(v[1])) < 12:
                best = max(best, float(v[4]) * units[n[4]])
print(int(best))
PY
}
curl -fsS -o /dev/null --limit-rate 2M --max-time 60 -x "socks5h://127.0.0.1:$mixed" "http://127.0.0.1:$web/big.bin" &
dl=$!
speed_shown() { ocr speed 0 100 480 80; grep -qE "[1-9][0-9.]*(B|KB|MB)/s" "$u/speed.txt"; }
poll 25 speed_shown || fail "no speed above 0 while downloading: $(words speed)"
pass "the speed card shows $(grep -oE "[0-9.]+(B|KB|MB)/s" "$u/speed.txt" | tr '\n' ' ')while curl downloads"
wait "$dl" || fail "the limited download failed"
memory_shown() { ocr memory 480 100 240 180; grep -qE "^.* [0-9]+(\.[0-9])? *$" "$u/memory.txt" && has memory "MB"; }
poll 20 memory_shown || fail "no memory figure: $(words memory)"
pass "the memory card shows $(words memory)"
# The board scrolled to its end: the totals come out from under the start
# button.
xdotool mousemove --window "$win" 300 300 click 5 click 5 click 5 click 5 click 5 click 5
# A reading counts when two in a row agree (tesseract now and then takes
# one digit for another).
steady_total() {
  st_a=$(total_of "$1")
  st_b=$(total_of "$1")
  [ "$st_a" -gt 0 ] && [ "$st_a" = "$st_b" ] && total=$st_a
}
poll 30 steady_total totals1 || fail "no download total: $(words totals1)"
first=$total
curl -fsS -o /dev/null --max-time 20 -x "socks5h://127.0.0.1:$mixed" "http://127.0.0.1:$web/mid.bin" || fail "a second download failed"
grown() { steady_total totals2 && second=$total && [ "$second" -gt "$first" ]; }
second=0
poll 30 grown || fail "the totals did not grow ($first then $second): $(words totals2)"
pass "the traffic totals grew ($first to $second bytes read back)"
xdotool mousemove --window "$win" 300 300 click 4 click 4 click 4 click 4 click 4 click 4

# ---- The mode card: the choice reaches the core ----
kill "$socks_pid"
wait "$socks_pid" 2>/dev/null || true
! through || fail "with the peer gone a rule-mode download still worked"
shows modes "0 420 360 180" "Direct" || fail "no mode card: $(words modes)"
click_word modes "Direct"
poll 20 through || fail "Direct was not taken up by the core"
pass "Direct: the next curl goes straight to nginx"
ocr modes 0 420 360 180
click_word modes "Rule"
gone() { ! through; }
poll 20 gone || fail "Rule was not taken up by the core"
pass "Rule: the next curl goes to the stopped peer and fails"

# ---- The stored order survives a restart ----
stop
python3 - "$prefs" <<'PY' || fail "the order was not kept: $(cat "$prefs")"
import json, sys
c = json.loads(json.load(open(sys.argv[1]))["config"])
assert c["appSettingProps"]["dashboardWidgets"] == ["networkSpeed", "memoryInfo", "trafficUsage", "outboundMode"], c["appSettingProps"]
assert c["patchVortaConfig"]["mode"] == "rule", c["patchVortaConfig"]["mode"]
PY
start
window
shows again "0 0 720 560" "Network" "speed" "Memory" "Traffic" "usage" || fail "after the restart: $(words again)"
pass "the board and mode are as stored after a restart"

# ---- The TUN card's quick-settings sheet: the network settings' rows ----
stop
python3 - "$prefs" <<'PY' || fail "settings edit"
import json, sys
d = json.load(open(sys.argv[1]))
c = json.loads(d["config"])
c["appSettingProps"]["dashboardWidgets"] = ["tunButton"]
d["config"] = json.dumps(c)
json.dump(d, open(sys.argv[1], "w"))
PY
start
window
shows tuncard "0 0 720 560" "TUN" "Options" || fail "no TUN card: $(words tuncard)"
click_word tuncard "Options"
shows tunsheet "0 0 720 720" "Stack" "mode" "administrator" || fail "no TUN rows in the sheet: $(words tunsheet)"
pass "the TUN card's options sheet holds the TUN switch and the stack mode rows"
echo "dashboard_gui_test: all passed"
