#!/bin/sh
# The home shell and install-config links in the real app under Xvfb, as a
# new user: the bar as drawn (screenshot, tesseract), a click switches the
# page, two clicks within 300 ms end on the second, back hides the window,
# and `gio open` of install-config links shows the confirmation with the
# URL; cancel and unusable links change nothing; a link the app is started
# with asks once the link stream opens; of two link arguments only the
# first counts.
#   home_links_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
. "$(dirname "$0")/gui_testing.sh"
gui_begin home_links_gui_test home Xvfb xdotool tesseract gio xdg-mime python3 openbox
start_xvfb
pids="$pids $xvfb"
# A window manager: hiding and showing go through it as on a desktop.
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"

newuser user

unmapped() { ! mapped; }
# window: waits for the app's visible window (its content is waited for by
# reading it).
window() { poll 30 mapped || fail "no window ($(cat "$u/app.out"))"; }
hidden() { poll 20 unmapped; }
shell_tests=$(cd "$(dirname "$0")" && pwd)
# reads NAME BOX WORD...: one reading (ocr NAME BOX) that has every word;
# misses: one without the word.
# shows/lacks NAME BOX WORD...: reads the window until it shows every word
# (or no longer shows the word): what is drawn follows an event by a
# moment that a loaded machine stretches.
# Where the confirmation dialog is drawn: reading only it is a fraction of
# the whole window's cost.
dialog_box="80 280 560 200"
# The bar's items: three equal shares of the box (x 120..600) at y 660.
item_x() { echo $((120 + 12 + (456 / 3) * $1 + 76)); }

restart() {
  kill "$running"; wait "$running" 2>/dev/null || true; running=""
  start "$@"
  window
}
# ---- The home shell as a new user sees it ----
start
window
shows home "0 560 720 160" "Home" "Account" "More" || fail "bar labels: $(words home)"
# The app opens on the dashboard, which the bar does not list; its first
# item shows the panel's connect page, the bar below it.
xdotool mousemove --window "$win" "$(item_x 0)" 660 click 1
shows panel "0 40 720 520" "Disconnected" || fail "the first item's page: $(words panel)"
ocr home 0 560 720 160
python3 - "$u/home.ppm" "$(dirname "$0")" <<'PY' || fail "the bar's place and selection"
import sys
sys.path.insert(0, sys.argv[2])
from app_gradient import Image
im = Image(sys.argv[1])
dark = im.theme([(10, 60), (100, 200), (650, 300)])
assert dark is not None, "no app gradient behind the page"
bg = lambda x, y: im.background(x, y, dark)
# Rows of the bar's border: something other than the background at the box's
# left edge (x 120) and nothing at x 60, below the connect page's status
# card (which ends above y 600).
rows = [y for y in range(605, 720) if not bg(121, y)]
assert rows and min(rows) > 600 and max(rows) < 700, rows[:3]
assert all(bg(60, y) for y in range(605, 720))
# The selected (first) item's filled circle, the others without one.
y = (min(rows) + max(rows)) // 2 - 8
first, second = im.at(132 + 76 - 14, y), im.at(132 + 152 + 76 - 14, y)
assert not bg(132 + 76 - 14, y) and second != first, (first, second)
PY
pass "the bar at the bottom with Home, Account and More, the first selected"

# Clicking an item switches the page.
xdotool mousemove --window "$win" "$(item_x 1)" 660 click 1
# Shown the first time, the account page syncs (no panel here) and reminds
# of the missing plan.
shows reminder "0 0 720 720" "No Active Plan" "Close" || fail "no reminder on the account page: $(words reminder)"
click_word reminder "Close"
lacks reminder_gone "0 0 720 720" "Visit the store" || fail "the reminder stayed"
shows page "0 40 720 520" "Online Store" || fail "the account page after the click: $(words page)"
pass "a click switches the page"

# Two clicks within 300 ms: the second wins.
xdotool mousemove --window "$win" "$(item_x 0)" 660 click 1 sleep 0.1 mousemove --window "$win" "$(item_x 2)" 660 click 1
# The panel's "More" page: its menu card.
shows page2 "0 240 720 160" "Website" || fail "not on the second page: $(words page2)"
pass "A then B within 300 ms ends on B"

# ---- install-config through gio ----
# The subscription the link names, served on loopback on a port the
# system picks.
mkdir -p "$u/www/sub"
printf 'proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\nrules:\n  - MATCH,DIRECT\n' >"$u/www/sub/a.yaml"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$u/www" >"$u/http.out" 2>&1 &
pids="$pids $!"
serving() { grep -q "^Serving HTTP on 127.0.0.1 port [0-9]" "$u/http.out"; }
poll 20 serving || fail "no http server: $(cat "$u/http.out")"
port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$u/http.out")
link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$port%2Fsub%2Fa.yaml%3Ftoken%3Dabc"
timeout 20 gio open "$link" || fail "gio open"
waitlog "[lock] link handed over: vorta://"
shows dialog "$dialog_box" "Add" "pass" "127.0.0.1" "$port/sub/a" "token=abc" " CANCEL$" || fail "the confirmation: $(words dialog)"
pass "the confirmation shows the decoded URL"

click_word dialog "CANCEL"
lacks after_cancel "$dialog_box" "pass" || fail "the dialog stayed after cancel"
grep -qF "install-config confirmed" "$log" && fail "cancel ran the add"
pass "cancel closes and adds nothing"

timeout 20 gio open "$link" || fail "gio open"
shows dialog2 "$dialog_box" "$port/sub/a" " OK$" || fail "the second confirmation: $(words dialog2)"
click_word dialog2 "OK"
# The download and the core's check of it take a moment.
poll 60 logged "install-config: profile " || fail "the profile was not added"
grep -F "install-config: profile " "$log" | grep -q "added and selected" || fail "the profile was not selected"
pass "confirming adds and selects the profile"

handed_over() { [ "$(grep -c "link handed over" "$log")" -ge "$1" ]; }
# Unusable links: another host, no "url", a file URL (logged without its text).
before=$(grep -c "link handed over" "$log")
# One at a time: hand-offs within 200 ms of each other are merged.
for l in "vorta://other?url=http%3A%2F%2F127.0.0.1%2Fx" "vorta://install-config?name=x" \
         "vorta://install-config?url=file%3A%2F%2F%2Fsecret-path"; do
  timeout 20 gio open "$l" || fail "gio open"
  before=$((before + 1))
  poll 20 handed_over $before || fail "hand-off of $l"
done
# The links are handled in order: once the last is turned down, all were.
waitlog "[link] install-config ignored: not an http or https subscription (scheme \"file\")"
ocr none $dialog_box
has none "pass" && fail "an unusable link showed the dialog"
grep -q "secret-path" "$log" && fail "the file URL was logged"
pass "another host, a missing url and a file URL do nothing"

# Two link arguments of a second launch: only the first.
"$app" "vorta://install-config?url=http%3A%2F%2Ffirst.test%2F" "vorta://install-config?url=http%3A%2F%2Fsecond.test%2F" >/dev/null 2>&1
shows two "$dialog_box" "first.test" " CANCEL$" || fail "the first link: $(words two)"
has two "second.test" && fail "the second link was looked at"
click_word two "CANCEL"
lacks two_closed "$dialog_box" "first.test" || fail "the dialog stayed after cancel"
pass "of two link arguments only the first counts"

# With no app running, the started app asks once its link stream opens.
restart "vorta://install-config?url=http%3A%2F%2Flaunch.test%2Fs"
shows launch "$dialog_box" "launch.test" " CANCEL$" || fail "the launch link: $(words launch)"
click_word launch "CANCEL"
lacks launch_closed "$dialog_box" "launch.test" || fail "the dialog stayed after cancel"
pass "a link the app starts with asks once listening starts"
# Back without an inner route hides the window: the mouse's back button,
# then (the window shown again by a second launch) the Back key sequence.
# No run starts after a hidden window: its successor's window at times
# never showed under openbox.
xdotool mousemove --window "$win" 360 200 click 8
hidden || fail "the mouse's back button did not hide the window"
"$app" >/dev/null 2>&1 || fail "the second launch"
window
shows again "0 560 720 160" "Home" || fail "the bar after the second launch: $(words again)"
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key --window "$win" alt+Left
hidden || fail "the Back key did not hide the window"
pass "back hides the window, by key and by the mouse's back button"

echo "home_links_gui_test: all passed"
