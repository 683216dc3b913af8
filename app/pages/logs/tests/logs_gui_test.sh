#!/bin/sh
# The logs page in the real app under Xvfb with the real core, as a new
# user who turned the logs on: the page lists the core's lines, and a
# search that matches nothing shows "No Logs yet".
#   logs_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
here=$(dirname "$0")
shell_tests=$here/../../../shell/tests
. "$shell_tests/gui_testing.sh"
gui_begin logs_gui_test logs Xvfb xdotool tesseract python3
start_xvfb
newuser user

start() { "$app" "$@" >"$u/app.out" 2>&1 & running=$!; }
window() { poll 30 mapped || fail "no window ($(cat "$u/app.out"))"; }
ended() { ! kill -0 "$running" 2>/dev/null; }
stop() {
  kill "$running" 2>/dev/null || true
  poll 10 ended || { kill -9 "$running" 2>/dev/null; poll 10 ended; } || fail "the app did not end"
  running=""
}
has() { grep -qi -- "$2" "$u/$1.txt"; }
reads() {
  r_name=$1 r_box=$2
  shift 2
  ocr "$r_name" $r_box
  for r_word in "$@"; do has "$r_name" "$r_word" || return 1; done
}
shows() { poll 40 reads "$@"; }
words() { cut -d' ' -f5 "$u/$1.txt" | tr '\n' ' '; }
click_word() {
  set -- $(grep -i -m1 -- " $2\$" "$u/$1.txt" || true)
  [ $# -ge 5 ] || fail "no \"$2\" to click"
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
}

# A first start writes the settings; the user then turns the logs on.
start
window
prefs="$data/shared_preferences.json"
poll 20 test -s "$prefs" || fail "no settings written"
stop
python3 - "$prefs" <<'PY' || fail "turning the logs on"
import json, sys
d = json.load(open(sys.argv[1]))
c = json.loads(d["config"])
c["appSettingProps"]["openLogs"] = True
d["config"] = json.dumps(c)
json.dump(d, open(sys.argv[1], "w"))
PY

start
window
# The bar now offers Logs; its page lists what the core logged.
shows bar "0 560 720 160" "Logs" || fail "no Logs in the bar: $(words bar)"
click_word bar "Logs"
shows page "0 0 720 560" "info" "configuration" || fail "the logs page without entries: $(words page)"
pass "the logs page lists the core's lines"

# A search that matches nothing: the empty state. The search button sits
# left of the export button at the bar's right end.
xdotool mousemove --window "$win" 640 68 click 1
# The field takes the keys once it is shown; each try types one more letter.
typed() { xdotool type --window "$win" "z"; reads empty "0 0 720 560" "No" "yet"; }
poll 40 typed || fail "no empty state: $(words empty)"
pass "a search without matches shows No Logs yet"
