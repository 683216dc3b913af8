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
