#!/bin/sh
# The app root and its title bar in the real app under openbox, as a new
# user: without a panel token the login page shows, with one the home
# shell; a double click in the title bar maximises and restores
# (_NET_WM_STATE), the pin toggles ABOVE, close hides the window while the
# app and its core keep running.
#   root_window_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
shell_tests=$(cd "$(dirname "$0")" && pwd)
. "$shell_tests/gui_testing.sh"
gui_begin root_window_gui_test root Xvfb xdotool xprop openbox tesseract python3 ss
start_xvfb
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"

start() { "$app" >"$u/app.out" 2>&1 & running=$!; }
stop_app() { kill "$running"; wait "$running" 2>/dev/null || true; running=""; }
window() { poll 30 mapped || fail "no window ($(cat "$u/app.out"))"; }
has() { grep -qi -- "$2" "$u/$1.txt"; }
reads() { r_name=$1 r_box=$2; shift 2; ocr "$r_name" $r_box; for w in "$@"; do has "$r_name" "$w" || return 1; done; }
shows() { poll 30 reads "$@"; }
words() { cut -d' ' -f5 "$u/$1.txt" | tr '\n' ' '; }
state() { xprop -id "$win" _NET_WM_STATE 2>/dev/null; }
state_has() { state | grep -q "$1"; }
state_lacks() { ! state | grep -q "$1"; }
width() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }
# The title bar's buttons from its right end: 4 px in, 40 wide each, in
# the order pin, minimise, maximise, close.
button_x() { echo $(($(width) - 4 - 160 + 40 * $1 + 20)); }
unmapped() { ! timeout 5 xdotool search --onlyvisible --pid "$running" >/dev/null 2>&1; }

# ---- Signed out: the login page, not the home shell ----
newuser signedout
clear_panel_token
start
window
# The panel's login form (its filled button's white text reads poorly).
shows login "0 200 720 320" "Password" "Register" || fail "no login page: $(words login)"
! has login "Dashboard" || fail "the home shell shows while signed out"
stop_app
pass "no panel token: the panel's login page"

# ---- Signed in (the harness's token): the home shell ----
newuser user
start
window
shows home "0 40 720 80" "Dashboard" || fail "no home shell: $(words home)"
pass "a panel token: the home shell"

# A double click in the strip maximises; another restores.
state_lacks MAXIMIZED || fail "maximised at start: $(state)"
xdotool mousemove --window "$win" 200 20 click --repeat 2 --delay 60 1
poll 10 state_has _NET_WM_STATE_MAXIMIZED_VERT || fail "not maximised: $(state)"
state_has _NET_WM_STATE_MAXIMIZED_HORZ || fail "maximised only one way: $(state)"
xdotool mousemove --window "$win" 200 20 click --repeat 2 --delay 60 1
poll 10 state_lacks MAXIMIZED || fail "not restored: $(state)"
poll 10 test "$(width)" = 720 || fail "restored to $(width) wide"
pass "double click maximises and restores"

# The pin: ABOVE on, then off again.
xdotool mousemove --window "$win" "$(button_x 0)" 20 click 1
poll 10 state_has _NET_WM_STATE_ABOVE || fail "the pin set no ABOVE: $(state)"
xdotool mousemove --window "$win" "$(button_x 0)" 20 click 1
poll 10 state_lacks _NET_WM_STATE_ABOVE || fail "the second press left ABOVE: $(state)"
pass "the pin toggles ABOVE"

# Close: the window goes, the app and its core stay, still connected.
core=$(pgrep -P "$running" KravCore || true)
[ -n "$core" ] || fail "no core runs"
xdotool mousemove --window "$win" "$(button_x 3)" 20 click 1
poll 10 unmapped || fail "close did not hide the window"
kill -0 "$running" 2>/dev/null || fail "the app ended on close"
kill -0 "$core" 2>/dev/null || fail "the core ended on close"
connected() { ss -tnpH state established 2>/dev/null | grep -q "pid=$core,"; }
poll 10 connected || fail "the core's connection to the app is gone"
pass "close hides the window; app and core keep running"
