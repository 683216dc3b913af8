#!/bin/sh
# The real app under Xvfb, each case as a new user (its own HOME and XDG
# folders): first start, placement, second launches and the hand-off, the
# URL protocol through gio, the init-failure page (read back with
# tesseract, "Copy Details" clicked with xdotool, the clipboard read with
# xclip), the lock failure and the missing display.
#   gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
. "$(dirname "$0")/gui_testing.sh"
gui_begin gui_test gui Xvfb xwininfo xprop xdotool xclip tesseract gio xdg-mime desktop-file-validate python3
start_xvfb

# start: the app in the background; window: waits for its visible window.
start() {
  "$app" "$@" >"$u/app.out" 2>&1 &
  running=$!
}
mapped() {
  win=$(timeout 5 xdotool search --onlyvisible --pid "$running" 2>/dev/null | head -n 1 || true)
  [ -n "$win" ]
}
# window: waits for the app's visible window; what it draws is waited for
# by the checks that read it.
window() { poll 30 mapped || fail "no window (see $u/app.out: $(cat "$u/app.out"))"; }
ended() { ! kill -0 "$running" 2>/dev/null; }
stop() {
  kill "$running" 2>/dev/null || true
  poll 10 ended || { kill -9 "$running" 2>/dev/null; poll 10 ended; } || fail "the app did not end"
  running=""
}
has_text() { grep -qF -- "$2" "$1" 2>/dev/null; }
# waitfor FILE TEXT: the text shows up in the file within 20 s.
waitfor() { poll 20 has_text "$1" "$2" || fail "\"$2\" not in $1: $(cat "$1" 2>/dev/null)"; }
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
geometry() { xwininfo -id "$win" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} /Width:/ {w=$NF} /Height:/ {h=$NF} END {print w "x" h "+" x "+" y}'; }

# reads NAME TEXT [X Y W H [invert]]: one reading of the window (or that
# part of it, inverted for light text on dark) by tesseract, into
# NAME.txt, that has the text. Grey at twice the size, the lowest
# channel, so white on red reads as well as black on grey; a light
# picture is read on paper and again as it is (grab.cpp's "read").
reads() {
  r_name=$1 r_text=$2
  shift 2
  r_flags=text,psm=3
  [ $# -gt 4 ] && r_flags=$r_flags,invert
  ask read "$u/$r_name" "$win" "${1:-0}" "${2:-0}" "${3:-0}" "${4:-0}" "$r_flags" || fail "screenshot: $rd_answer"
  grep -q -- "$r_text" "$u/$r_name.txt"
}
# shows NAME TEXT [X Y W H [invert]]: reads until the text is drawn.
shows() { poll 30 reads "$@"; }

# ---- A first start ----
newuser first
start
window
[ "$(geometry)" = "720x720+280+152" ] || fail "first window at $(geometry)"
hints=$(xprop -id "$win" WM_NORMAL_HINTS)
echo "$hints" | grep -q "minimum size: 720 by 720" || fail "minimum size: $hints"
echo "$hints" | grep -q "maximum size: 720 by 720" || fail "maximum size: $hints"
python3 - "$data/shared_preferences.json" <<'EOF' || fail "stored settings"
import json, sys
d = json.load(open(sys.argv[1]))
assert d["version"] == 1, d
c = json.loads(d["config"])
assert c["patchVortaConfig"]["mixed-port"] == 26800, c
assert c["appSettingProps"]["restoreStrategy"] == "compatible", c
EOF
themed() {
screenshot "$u/main.ppm" || fail "screenshot"
python3 - "$u/main.ppm" "$(dirname "$0")" <<'EOF'
import sys
sys.path.insert(0, sys.argv[2])
from app_gradient import Image
im = Image(sys.argv[1])
assert (im.w, im.h) == (720, 720), (im.w, im.h)
# The app's gradient of the default theme colour behind the home shell's
# pages, light or dark: points clear of the title bar's buttons, the page's
# text and the bar.
points = [(10, 60), (100, 200), (120, 470), (650, 300), (700, 560), (60, 600)]
assert im.theme(points) is not None, [im.at(x, y) for x, y in points]
EOF
}
# The app opens on its cards (the dashboard); the bar's first item shows
# the connect page over the app's gradient. The first frame follows the
# mapping by a moment.
home_item() { xdotool mousemove --window "$win" 208 660 click 1 && themed; }
poll 30 home_item || fail "the window's background"
pass "first start: 720x720 centred, min = max, settings stored, the app gradient behind the page"

launcher="$XDG_DATA_HOME/applications/Tessarvind.desktop"
desktop-file-validate "$launcher" || fail "desktop-file-validate"
[ "$(xdg-mime query default x-scheme-handler/vorta)" = "Tessarvind.desktop" ] || fail "xdg-mime vorta"
[ "$(xdg-mime query default x-scheme-handler/vortayuld)" = "Tessarvind.desktop" ] || fail "xdg-mime vortayuld"
pass "URL protocols registered"

# A second launch gives way, hands over its arguments and writes nothing.
prefs_before=$(cat "$data/shared_preferences.json")
"$app" x "y z" >"$u/second.out" 2>&1 || fail "second launch exit code $?"
waitfor "$data/logs/startup.log" "exit: another instance is running"
waitfor "$data/logs/Tessarvind.log" "[lock] activated by another launch args=[x, y z]"
[ "$(cat "$data/shared_preferences.json")" = "$prefs_before" ] || fail "the second launch rewrote the settings"
[ "$(timeout 5 xdotool search --onlyvisible --class Tessarvind | wc -l)" = 1 ] || fail "a second window"
pass "second launch: exit 0, startup.log line, activation with its arguments"

# Two launches at once: one activation. The running app is held stopped
# while both hand over, so their messages arrive together however slowly
# the launches start.
before=$(count "$data/logs/Tessarvind.log" "activated by another launch")
kill -STOP "$running"
"$app" burst-1 >/dev/null 2>&1 & b1=$!
"$app" burst-2 >/dev/null 2>&1 & b2=$!
wait $b1 || fail "burst launch 1"
wait $b2 || fail "burst launch 2"
kill -CONT "$running"
waitfor "$data/logs/Tessarvind.log" "args=[burst-"
sleep 0.5
after=$(count "$data/logs/Tessarvind.log" "activated by another launch")
[ $((after - before)) = 1 ] || fail "a burst gave $((after - before)) activations"
pass "two launches within 200 ms: one activation"

# A message whose args is not a list activates without arguments.
python3 - "$XDG_RUNTIME_DIR" <<'EOF' || fail "raw message"
import glob, socket, sys
(path,) = glob.glob(sys.argv[1] + "/Tessarvind-*.sock")
s = socket.socket(socket.AF_UNIX)
s.connect(path)
s.sendall(b'{"args": "x"}')
s.close()
EOF
waitfor "$data/logs/Tessarvind.log" "[lock] activated by another launch args=[]"
pass '{"args": "x"} activates without arguments'

timeout 20 gio open 'vorta://install-config?url=https%3A%2F%2Fsub.example%2Fa' || fail "gio open"
waitfor "$data/logs/Tessarvind.log" "[lock] link handed over: vorta://"
pass "gio open reaches the running app"

# After kill -9 the next start takes the lock.
refusals=$(count "$data/logs/Tessarvind.log" "another instance owns")
kill -9 "$running"
wait "$running" 2>/dev/null || true
start
window
[ "$(count "$data/logs/Tessarvind.log" "another instance owns")" = "$refusals" ] || fail "the restart was refused"
# The dead instance's socket was replaced: hand-offs reach the new one.
"$app" after-kill >/dev/null 2>&1 || fail "second launch after the restart"
waitfor "$data/logs/Tessarvind.log" "[lock] activated by another launch args=[after-kill]"
pass "after kill -9 the next start gets the lock"

# Closing the window (as a window manager's close button asks) keeps the
# app: with no tray host here it is minimised; SIGTERM then ends it with 0.
python3 "$(dirname "$0")/close_window.py" "$win" || fail "close request"
sleep 1
kill -0 "$running" 2>/dev/null || fail "the app quit when its window closed"
kill -TERM "$running"
poll 20 ended || fail "the app did not end on SIGTERM"
wait "$running" || fail "the app's exit code after SIGTERM: $?"
running=""
pass "closing the window keeps the app; SIGTERM ends it with exit code 0"

# ---- Installations whose paths have blanks, and "%" ----
app_main=$app
for dir in "My Apps/bin" "100% sure/bin"; do
  newuser "odd$(echo "$dir" | tr -cd 'a-z')"
  odd="$u/$dir"
  mkdir -p "$odd"
  cp "$app_main" "$odd/Tessarvind"
  app="$odd/Tessarvind"
  start
  window
  launcher="$XDG_DATA_HOME/applications/Tessarvind.desktop"
  desktop-file-validate "$launcher" || fail "desktop-file-validate ($dir)"
  timeout 20 gio open 'vortayuld://install-config?url=x' || fail "gio open ($dir)"
  waitfor "$data/logs/Tessarvind.log" "[lock] link handed over: vortayuld://"
  case "$dir" in
    *%*) [ "$(readlink "$data/bin/Tessarvind")" = "$odd/Tessarvind" ] || fail "no link for $dir"
         grep -qxF "Exec=\"$data/bin/Tessarvind\" %u" "$launcher" || fail "Exec for $dir: $(grep Exec "$launcher")" ;;
    *) grep -qxF "Exec=\"$odd/Tessarvind\" %u" "$launcher" || fail "Exec for $dir: $(grep Exec "$launcher")" ;;
  esac
  stop
done
app=$app_main
pass "paths with blanks or % stay one argument"

# ---- Placement: the stored position, as a table ----
for c in "100 200 100x200" "0 0 280x152" "5000 300 280x152" "-600 100 -600x100"; do
  set -- $c
  newuser "place$1"
  mkdir -p "$data"
  printf '{"version":1,"config":"{\\"windowProps\\":{\\"width\\":720,\\"height\\":720,\\"left\\":%s,\\"top\\":%s}}"}' "$1" "$2" \
    >"$data/shared_preferences.json"
  start
  window
  g=$(geometry)
  [ "$g" = "720x720+$(echo "$3" | sed 's/x/+/')" ] || fail "stored $1,$2: window at $g"
  stop
done
pass "placement table"

# ---- Damaged settings: only the init-failure page ----
newuser damaged
mkdir -p "$data"
printf '{"version":1,"config":"{\\"appSettingProps\\":5}"}' >"$data/shared_preferences.json"
start
window
shows damaged "Init Failed" || fail "no \"Init Failed\": $(cat "$u/damaged.txt")"
grep -q "Local data is damaged" "$u/damaged.txt" || fail "no error text: $(cat "$u/damaged.txt")"
[ "$(timeout 5 xdotool search --onlyvisible --class Tessarvind | wc -l)" = 1 ] || fail "more than the failure window"
# Click the button where tesseract found its word.
tesseract "$u/damaged.pgm" - tsv 2>/dev/null | awk -F'\t' '$12 == "Copy" {print int(($7 + $9 / 2) / 2), int(($8 + $10 / 2) / 2); exit}' >"$u/copy.at"
[ -s "$u/copy.at" ] || fail "no \"Copy Details\" button read"
read cx cy <"$u/copy.at"
xdotool mousemove --window "$win" "$cx" "$cy" click 1
# The message shows for 2 s: screenshots first (cheap), read afterwards.
k=0
while [ $k -lt 25 ]; do screenshot "$u/copied$k.ppm" || true; k=$((k + 1)); sleep 0.1; done
copied() {
  k=0
  while [ $k -lt 25 ]; do
    ask read "$u/copied" "$u/copied$k.ppm" 20 667 236 33 invert,first,text,psm=3 &&
      grep -q "copied to clipboard" "$u/copied.txt" && return 0
    k=$((k + 1))
  done
  return 1
}
copied || fail "no copy message: $(cat "$u/copied.txt")"
clipped() { timeout 5 xclip -o -selection clipboard >"$u/clip.txt" 2>/dev/null && grep -q "=== ERROR ===" "$u/clip.txt"; }
poll 20 clipped || fail "clipboard: $(cat "$u/clip.txt")"
python3 - "$u/clip.txt" <<'EOF' || fail "clipboard text: $(cat "$u/clip.txt")"
import sys
t = open(sys.argv[1]).read()
head = "=== ERROR ===\nLocal data is damaged. A reset is required to fix this issue.\n\n=== STACK TRACE ===\n"
assert t.startswith(head), repr(t)
assert "loadConfig" in t[len(head):], repr(t)
EOF
"$app" again >/dev/null 2>&1 || fail "second launch beside the failure page"
waitfor "$data/logs/Tessarvind.log" "[lock] activated by another launch args=[again]"
sleep 0.3
[ "$(timeout 5 xdotool search --onlyvisible --class Tessarvind | wc -l)" = 1 ] || fail "a second window beside the failure page"
pass "damaged settings: init-failure page read back, details copied"
stop

# ---- The lock file cannot be made: a folder in its place ----
newuser locked
mkdir -p "$data/Krav.lock"
start
window
shows locked "Cannot create the single instance" || fail "lock failure text: $(cat "$u/locked.txt")"
[ ! -e "$data/shared_preferences.json" ] || fail "settings written without the lock"
[ ! -e "$data/database.sqlite" ] || fail "database written without the lock"
pass "lock failure: the page, and nothing written to the home folder"
stop

# ---- No display ----
newuser nodisplay
set +e
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$app" >"$u/out" 2>&1
code=$?
set -e
[ $code = 1 ] || fail "no display: exit code $code"
grep -q "needs a graphical display" "$u/out" || fail "no display message: $(cat "$u/out")"
pass "no display: a clear message"

echo "gui_test: all passed"
