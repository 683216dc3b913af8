#!/bin/sh
# The connections, requests and providers pages in the real app under Xvfb
# with the real core, as a new user: a subscription from nginx on loopback
# (one proxy, microsocks, a proxy provider and a rule provider) added by an
# install-config link; restarted to run it, a curl through the mixed port
# to nginx, held open by --limit-rate, shows as its target with its chain
# (tesseract reads it); a chain tap searches for it; the item's close button
# ends the transfer; close all; a killed core keeps the last list. The
# requests page shows the curl's request. The providers page shows both
# sections; Sync changes a card's count; update all with one 404 shows one
# failures dialog naming it.
#   connections_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
tests=$(cd "$(dirname "$0")" && pwd)
shell_tests="$tests/../../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin connections_gui_test connections Xvfb xdotool tesseract gio nginx microsocks curl python3 openbox
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user
claim_ports
web=$port_base
socks=$((port_base + 1))
mixed=$((port_base + 2))

# ---- Peers: nginx (the subscription, the providers, a slow download), microsocks ----
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
# Its own DNS (nothing answers there): nothing is asked of the public
# servers the app's default DNS names.
cat >"$work/nginx/www/sub.yaml" <<YAML
dns:
  enable: true
  nameserver: ["127.0.0.1:$((port_base + 3))"]
proxies:
  - {name: microsocks, type: socks5, server: 127.0.0.1, port: $socks}
proxy-providers:
  edge:
    type: http
    url: "http://127.0.0.1:$web/edge.yaml"
    interval: 0
    path: ./edge.yaml
    health-check: {enable: false, url: "http://127.0.0.1:$web/", interval: 0}
rule-providers:
  blocked:
    type: http
    behavior: domain
    url: "http://127.0.0.1:$web/blocked.yaml"
    interval: 0
    path: ./blocked.yaml
proxy-groups:
  - {name: Exit, type: select, proxies: [microsocks]}
rules:
  - RULE-SET,blocked,REJECT
  - MATCH,Exit
YAML
edge_proxies() {
  printf 'proxies:\n' >"$work/nginx/www/edge.yaml"
  for i in $(seq 1 "$1"); do
    printf '  - {name: edge-%s, type: socks5, server: 127.0.0.1, port: %s}\n' "$i" "$socks" >>"$work/nginx/www/edge.yaml"
  done
}
edge_proxies 2
printf 'payload:\n  - blocked.test\n' >"$work/nginx/www/blocked.yaml"
head -c 4000000 /dev/zero >"$work/nginx/www/big.bin"
start_nginx "$web" <<CONF
    location = /sub.yaml { add_header Content-Disposition "attachment; filename=Loopback"; }
    # Slow at the source too, no faster than curl reads: what waits in
    # buffers between curl and the core stays small. A cut connection's
    # curl still reads what already reached its own socket, at its rate.
    location = /big.bin { limit_rate 4k; }
CONF
microsocks -i 127.0.0.1 -p "$socks" >"$work/microsocks.log" 2>&1 &
pids="$pids $!"
up() { curl -sf -o /dev/null "http://127.0.0.1:$web/sub.yaml"; }
poll 20 up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
socks_up() { curl -sf -o /dev/null --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$web/sub.yaml"; }
poll 20 socks_up || fail "microsocks did not start"

# ---- The app ----
# The core the app started (its child), by its pid.
core_pid() { ps -o pid=,comm= --ppid "$running" | awk '$2 == "KravCore" {print $1; exit}'; }
page_url() { echo "qrc:/qt/qml/Tarvix/Pages/$1.qml"; }
full="0 0 720 720"

# A new user adds the subscription through its link.
start
window
waitlog "[window] start-up complete" 60
link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$web%2Fsub.yaml"
timeout 20 gio open "$link" || fail "gio open"
shows dialog "80 280 560 200" "CANCEL OK" || fail "the confirmation: $(words dialog)"
click_word dialog "OK"
poll 60 logged "install-config: profile " || fail "the profile was not added"
stop
# Run at start, on this test's own mixed port.
python3 - "$data/shared_preferences.json" "$mixed" <<'PY' || fail "settings"
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
d = json.load(open(path))
c = json.loads(d["config"])
c["appSettingProps"]["autoRun"] = True
c["patchVortaConfig"]["mixed-port"] = port
d["config"] = json.dumps(c)
json.dump(d, open(path + ".tmp", "w"))
PY
mv "$data/shared_preferences.json.tmp" "$data/shared_preferences.json"
listening() { curl -s -o /dev/null --max-time 2 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$web/sub.yaml"; }

# ---- Connections ----
TARVIX_TEST_OPEN_PAGE=$(page_url Connections/ConnectionsPage) start
window
poll 60 listening || fail "the core did not listen on $mixed: $(tail -5 "$log")"
waitlog "[window] test page opened"
shows empty "$full" "No" "Connections" "yet" || fail "the empty page: $(words empty)"
pass "the connections page opens empty"

curl -s -o /dev/null --limit-rate 4k -x "http://127.0.0.1:$mixed" "http://localhost:$web/big.bin" &
held=$!
pids="$pids $held"
# The rows are read inside the list's card. A reading of the whole box
# passes over the first row's target line at times (in one of its two
# readings or, rarely, in both); that line read alone gets it more often.
# lists NAME BOX WORD...: every word is in the box's reading or in one of
# the first two rows' target lines read alone (rows 92 px apart).
lists() {
  l_name=$1 l_box=$2
  shift 2
  reads "$l_name" "$l_box" "$@" && return 0
  ocr "${l_name}_row1" 30 124 660 26
  ocr "${l_name}_row2" 30 216 660 26
  for l_word in "$@"; do
    has "$l_name" "$l_word" || has "${l_name}_row1" "$l_word" || has "${l_name}_row2" "$l_word" || return 1
  done
}
shows_rows() { poll 60 lists "$@"; }
shows_rows one "30 124 660 96" "ocalhost/127" "microsocks" || fail "the held curl: $(words one)"
pass "the held curl shows as tcp://localhost/...:$web with its chain ending at microsocks"

# A press opens the detail as a side sheet.
click_at 300 134
shows detail "$full" "Connection details" "Creation time" "Network type" "Proxy chains" || fail "the detail: $(words detail)"
# OCR may split the port in two words ("119 86"): compared without blanks;
# read again until it is whole (a loaded machine's reading may cut it).
destination_read() { words detail | tr -d ' ' | grep -qi -- "Destination127.0.0.1:$web"; }
destination_shown() { destination_read || { ocr detail $full; destination_read; }; }
poll 30 destination_shown || fail "the detail's destination: $(words detail)"
pass "a press opens the connection's details"
xdotool key --window "$win" Escape
lacks detail_closed "$full" "Creation" || {
  click_at 406 40
  lacks detail_closed "$full" "Creation" || fail "the detail did not close: $(words detail_closed)"
}

# A chain tap searches for it.
click_word one "microsocks"
# Two places (the field and the row), not two lines: each reading of a
# light picture gives its own line. The field's text reads as
# "microsacks" at times.
searched() { ocr search $full; [ "$(places search 'micros[a-z]cks')" -ge 2 ]; }
poll 30 searched || fail "the tapped chain is not in the search field: $(words search)"
pass "a chain tap puts its name in the search"
click_at 620 80   # the search toggle: closed, cleared
lacks search_closed "0 100 720 60" "microsocks" || fail "closing the search left its text: $(words search_closed)"

# A second curl shows within the next refreshes: the list follows the core.
curl -s -o /dev/null --limit-rate 4k -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$web/big.bin" &
second=$!
pids="$pids $second"
shows_rows two "30 124 660 196" "ocalhost/127" "//127.0.0.1:$web" || fail "the second curl: $(words two)"
pass "the list refreshes while shown"

# The item's close button ends that transfer. The core lists its
# connections in no fixed order: searched for first, it stands alone.
click_at 620 80
shows field "0 100 720 60" "Search" || fail "no search field: $(words field)"
click_at 360 138
xdotool type --delay 20 "localhost"
lacks alone "$full" "//127.0.0.1:$web" || fail "the search kept the other: $(words alone)"
set -- $(grep -m1 "ocalhost/127" "$u/alone.txt")
[ $# -ge 5 ] || fail "the searched connection is not shown: $(words alone)"
click_at 662 $(($2 + 64))
curl_gone() { ! kill -0 "$held" 2>/dev/null; }
poll 20 curl_gone || fail "the closed connection's curl still runs"
lacks closed_one "0 100 720 200" "ocalhost/127" || fail "the closed connection is still listed"
kill -0 "$second" 2>/dev/null || fail "the other transfer ended too"
click_at 620 80
pass "the item's close button ends curl's transfer"

# Close all.
curl -s -o /dev/null --limit-rate 4k -x "http://127.0.0.1:$mixed" "http://localhost:$web/big.bin" &
third=$!
pids="$pids $third"
shows_rows two_again "30 124 660 196" "ocalhost/127" "//127.0.0.1:$web" || fail "the third curl: $(words two_again)"
click_at 672 80
all_gone() { ! kill -0 "$second" 2>/dev/null && ! kill -0 "$third" 2>/dev/null; }
poll 20 all_gone || fail "close all left a transfer running"
shows none "$full" "No" "Connections" "yet" || fail "after close all: $(words none)"
pass "close all ends every transfer and empties the list"

# A core that stops answering, then is killed: the refresh fails, the page
# keeps its last list and stops asking (a transfer that ends meanwhile
# stays listed).
curl -s -o /dev/null --limit-rate 4k -x "http://127.0.0.1:$mixed" "http://localhost:$web/big.bin" &
fourth=$!
pids="$pids $fourth"
shows_rows kept "30 124 660 196" "ocalhost/127" || fail "the fourth curl: $(words kept)"
core=$(core_pid)
[ -n "$core" ] || fail "no core under the app"
kill -STOP "$core"
# The next ask goes out and waits on the stopped core; its end fails it.
sleep 1.5   # one refresh interval: no state to wait for
kill -9 "$core"
kill "$fourth" 2>/dev/null || true
waitlog "core process exited code=-9"
waitlog "[pages] connections refresh:"
poll 60 listening || fail "the core did not come back"
sleep 3   # the loop must not run again: no state to wait for
shows_rows kept_after "30 124 660 196" "ocalhost/127" || fail "the list went with the core: $(words kept_after)"
pass "a failed refresh keeps the last list and stops refreshing"
stop

# ---- Requests ----
TARVIX_TEST_OPEN_PAGE=$(page_url Connections/RequestsPage) start
window
poll 60 listening || fail "the core did not listen again"
waitlog "[window] test page opened"
curl -s -o /dev/null --max-time 5 -x "http://127.0.0.1:$mixed" "http://localhost:$web/sub.yaml" || true
shows requests "$full" "Requests" "ocalhost/127" || fail "the request: $(words requests)"
pass "the requests page shows the curl's request"
stop

# ---- Providers ----
TARVIX_TEST_OPEN_PAGE=$(page_url Providers/ProvidersPage) start
window
waitlog "[window] test page opened"
shows providers "$full" "Proxy" "Rule" "providers" "edge" "blocked" || fail "the providers page: $(words providers)"
# The card's time and count, in whichever order tesseract lists its boxes
# (the time reads "Just now" within a minute of the update, "... ago" after).
{ has providers "2 entries" && { has providers " ago$" || has providers "Just now"; }; } ||
  fail "the proxy provider card: $(words providers)"
pass "the providers page shows Proxy providers and Rule providers with their cards"

# Sync: the provider is updated from its URL, its count and time follow.
edge_proxies 3
set -- $(grep -m1 " Sync\$" "$u/providers.txt")
click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
shows synced "0 170 720 120" "3 entries" "Just" || fail "after Sync: $(words synced)"
pass "Sync changes the card's count and time line"

# Upload: a file picked in the file dialog becomes the provider's content
# through the core.
edge_proxies 4
cp "$work/nginx/www/edge.yaml" "$work/upload.yaml"
set -- $(grep -m1 " Upload\$" "$u/providers.txt")
click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
dialog_open() { xdotool search --onlyvisible --pid "$running" 2>/dev/null | grep -vx "$win" | head -n 1 | grep -q .; }
poll 20 dialog_open || fail "no file dialog"
sleep 1   # the dialog takes the keys once it has focus: no state to read
xdotool type --delay 20 "$work/upload.yaml"
xdotool key Return
shows uploaded "0 170 720 120" "4 entries" || fail "after the upload: $(words uploaded)"
pass "the upload replaces the provider's content through the core"

# Update all with the rule provider's file gone: one dialog naming it,
# after both have ended.
rm "$work/nginx/www/blocked.yaml"
edge_proxies 5
click_at 672 80
shows failures "$full" "blocked" "404" || fail "the failures dialog: $(words failures)"
# Within the dialog (from its "tip" title down to CONFIRM): the card of
# the provider that updated shows beside it, the dialog must not name it.
in_dialog() {
  awk -v w="$2" '
    { word = tolower($5) }
    word == "tip" && (top == "" || $2 < top) { top = $2 }
    word == "confirm" && $2 > bottom { bottom = $2 }
    word == w { ys[n++] = $2 }
    END { c = 0; for (i = 0; i < n; i++) if (top != "" && ys[i] > top && ys[i] < bottom) c++; print c }' "$u/$1.txt"
}
[ "$(in_dialog failures edge)" -eq 0 ] ||
  fail "the provider that updated is listed as failed: $(words failures)"
click_word failures "CONFIRM"
shows read_back "0 170 720 120" "5 entries" || fail "the provider that updated was not read back: $(words read_back)"
pass "update all with one 404 shows one failures dialog naming it"
stop

echo "connections_gui_test: all passed"
