#!/bin/sh
# The real app and core under Xvfb with our StatusNotifier host on the
# session bus and GSettings' keyfile backend, each case as a new user: the
# tray item (tooltip, menu, Activate, Exit), the system proxy while the
# proxy runs, a silent launch, and the two start-up dialogs read back with
# tesseract.
#   tray_gui_test.sh TESSARVIND GRAB SNI_HOST
set -eu
app=$1
grab=$2
host=$3
. "$(dirname "$0")/gui_testing.sh"
gui_begin tray_gui_test tray Xvfb xdotool tesseract gdbus gsettings python3
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "needs a session bus"
start_xvfb
GSETTINGS_BACKEND=keyfile
export GSETTINGS_BACKEND

: >"$work/items"
"$host" "$work/items" >"$work/host.out" 2>&1 &
hostpid=$!
host_ready() { grep -q ready "$work/host.out" 2>/dev/null; }
poll 20 host_ready || fail "no host: $(cat "$work/host.out")"

start() {
  launched=$(cat "$log" 2>/dev/null | grep -cF "[window] start-up complete" || true)
  "${bin:-$app}" >"$u/app.out" 2>&1 &
  running=$!
}
# started: this launch's start-up is complete (the log keeps the lines of
# the user's earlier launches).
complete() { [ "$(cat "$log" 2>/dev/null | grep -cF "[window] start-up complete" || true)" -gt "$launched" ]; }
started() { poll 30 complete || fail "no start-up complete: $(tail -5 "$log" 2>/dev/null) / $(cat "$u/app.out")"; }
has_text() { grep -qF -- "$2" "$1" 2>/dev/null; }
# waitfor FILE TEXT [SECONDS]: the text shows up in the file (within 30 s).
waitfor() {
  poll "${3:-30}" has_text "$1" "$2" || fail "\"$2\" not in $1: $(tail -5 "$1" 2>/dev/null) / $(cat "$u/app.out")"
}
gone() { ! kill -0 "$running" 2>/dev/null; }
ended() {  # ended CODE: the app ends with that exit code within 20 s
  poll 20 gone || fail "the app did not end"
  set +e; wait "$running"; code=$?; set -e
  running=""
  [ "$code" = "$1" ] || fail "exit code $code, not $1"
}
visible() { timeout 5 xdotool search --onlyvisible --pid "$running" 2>/dev/null | head -n 1 || true; }
shown() { [ -n "$(visible)" ]; }
hidden() { [ -z "$(visible)" ]; }
# registered: the tray host has an item more than items_before.
registered() { [ "$(wc -l <"$work/items")" -gt "$items_before" ]; }
item() { tail -n 1 "$work/items"; }
prop() { gdbus call --session --dest "$(item)" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1"; }
menu() { gdbus call --session --dest "$(item)" --object-path "$(prop Menu | sed "s/.*objectpath '\([^']*\)'.*/\1/")" \
  --method com.canonical.dbusmenu.GetLayout 0 '@i -1' '@as []'; }
menuid() { menu | python3 -c "
import re, sys
t = sys.stdin.read()
for m in re.finditer(r\"\((\d+), \{[^}]*'label': <'([^']*)'>\", t):
    if m.group(2).replace('&', '') == sys.argv[1]:
        print(m.group(1)); break" "$1"; }
gset() { gsettings get "$1" "$2"; }
# setconfig PY-EXPR: edits the stored settings (c is the config object).
setconfig() {
  python3 - "$data/shared_preferences.json" "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
c = json.loads(d["config"])
exec(sys.argv[2])
d["config"] = json.dumps(c)
json.dump(d, open(sys.argv[1], "w"))
PY
}
ocr() {  # ocr WINDOW NAME: the window's text
  screenshot "$u/$2.ppm" "$1" || fail "screenshot $2"
  tesseract "$u/$2.ppm" "$u/$2" >/dev/null 2>&1 || fail "tesseract $2"
  tr '\n' ' ' <"$u/$2.txt"
}
# reads WINDOW NAME TEXT: one reading of the window that has the text;
# shows: reads until it is drawn (a mapped window paints a moment later).
reads() { ocr "$1" "$2" | grep -q -- "$3"; }
shows() { poll 30 reads "$@" || fail "$2 text: $(tr '\n' ' ' <"$u/$2.txt")"; }

# ---- First start: the tray item, autoRun off ----
newuser first
items_before=$(wc -l <"$work/items")
start
started
poll 20 registered || fail "no tray item registered"
prop ToolTip | grep -q "'Tessarvind'" || fail "tooltip: $(prop ToolTip)"
menu | grep -q "'label': <'Show'>" || fail "menu: $(menu)"
menu | grep -q "'label': <'Exit'>" || fail "menu: $(menu)"
stopped_icon=$(prop IconPixmap | md5sum)
[ -f "$data/config.yaml" ] || fail "the profile was not applied"
[ "$(gset org.gnome.system.proxy mode)" = "'none'" ] || fail "system proxy set without autoRun"
poll 20 shown || fail "no window"
win=$(visible)
screenshot "$u/window.ppm" || fail "window screenshot"
# Closing hides to the tray; Activate brings it back.
python3 "$(dirname "$0")/close_window.py" "$win"
poll 20 hidden || fail "close did not hide"
gdbus call --session --dest "$(item)" --object-path /StatusNotifierItem --method org.kde.StatusNotifierItem.Activate 0 0 >/dev/null
poll 20 shown || fail "Activate did not show"
pass "tray item: tooltip, Show/Exit, close hides, Activate shows"
corepid=$(pgrep -P "$running" KravCore || true)
id=$(menuid Exit)
[ -n "$id" ] || fail "no Exit id: $(menu)"
gdbus call --session --dest "$(item)" --object-path "$(prop Menu | sed "s/.*objectpath '\([^']*\)'.*/\1/")" \
  --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
ended 0
[ -z "$corepid" ] || ! kill -0 "$corepid" 2>/dev/null || fail "the core outlived the app"
grep -qF "exit: 0" "$data/logs/startup.log" || fail "no exit line: $(cat "$data/logs/startup.log")"
pass "Exit: exit code 0, core ended"

# ---- autoRun and the system proxy ----
newuser run
gsettings set org.gnome.system.proxy ignore-hosts "['mine.example']"
start
started
kill -TERM "$running"
ended 0
setconfig 'c["appSettingProps"]["autoRun"] = True; c["networkProps"]["systemProxy"] = True'
start
started
proxy_set() { [ "$(gset org.gnome.system.proxy mode)" = "'manual'" ]; }
poll 20 proxy_set || fail "system proxy not set: $(tail -5 "$log")"
[ "$(gset org.gnome.system.proxy.http host)" = "'127.0.0.1'" ] || fail "host $(gset org.gnome.system.proxy.http host)"
[ "$(gset org.gnome.system.proxy.http port)" = "26800" ] || fail "port $(gset org.gnome.system.proxy.http port)"
gset org.gnome.system.proxy ignore-hosts | grep -q "'127.0.0.0/8'" || fail "bypass $(gset org.gnome.system.proxy ignore-hosts)"
icon_changed() { [ "$(prop IconPixmap | md5sum)" != "$stopped_icon" ]; }
poll 20 icon_changed || fail "the icon did not change"
pass "autoRun: the proxy runs, gsettings points at 127.0.0.1:26800 with the bypass list, status_2 icon"
kill -TERM "$running"
ended 0
[ "$(gset org.gnome.system.proxy mode)" = "'none'" ] || fail "system proxy left set"
[ "$(gset org.gnome.system.proxy ignore-hosts)" = "['mine.example']" ] || fail "the user's bypass list: $(gset org.gnome.system.proxy ignore-hosts)"
pass "exit clears the system proxy and restores what was there"

# ---- Silent launch: only the tray item ----
newuser silent
start
started
kill -TERM "$running"
ended 0
setconfig 'c["appSettingProps"]["silentLaunch"] = True'
items_before=$(wc -l <"$work/items")
start
started
sleep 1
[ -z "$(visible)" ] || fail "a window shows on a silent launch"
poll 20 registered || fail "no tray item on a silent launch"
kill -TERM "$running"
ended 0
pass "silent launch: no window, the tray item"

# ---- Exit while gsettings hangs: the fallback ends the app with 0 ----
newuser hang
mkdir -p "$u/fake"
printf '#!/bin/sh\nexec sleep 60\n' >"$u/fake/gsettings"
chmod 755 "$u/fake/gsettings"
realpath_=$PATH
PATH="$u/fake:$PATH"
export PATH
items_before=$(wc -l <"$work/items")
start
PATH=$realpath_
export PATH
started
poll 20 registered || fail "no tray item"
id=$(menuid Exit)
t0=$(date +%s)
gdbus call --session --dest "$(item)" --object-path "$(prop Menu | sed "s/.*objectpath '\([^']*\)'.*/\1/")" \
  --method com.canonical.dbusmenu.Event "$id" clicked '<0>' 0 >/dev/null
ended 0
[ $(( $(date +%s) - t0 )) -le 8 ] || fail "the fallback took too long"
pass "Exit with a hanging gsettings: the 3 s fallback, exit code 0"

# ---- A core whose answers are of the wrong type: "attach" fails, the
# incomplete-start-up message dialog ----
newuser nocore
mkdir -p "$u/bin"
cp -r "$(dirname "$app")/." "$u/bin/"
printf '#!/bin/sh\nexec python3 "%s" "$@"\n' "$(cd "$(dirname "$0")" && pwd)/wrong_core.py" >"$u/bin/KravCore"
bin="$u/bin/Tessarvind"
start
waitfor "$log" "[E-INIT-02] startup step \"attach\" failed" 30
# The message dialog opens on the root navigator, inside the app's window.
poll 20 shown || fail "no window"
shows "$(visible)" incomplete "Startup did not finish"
kill -TERM "$running"
ended 0
bin=""
pass "failing attach: the incomplete-start-up dialog"

# ---- Damaged preferences: the cache-corrupt dialog, either answer exits ----
for answer in Return Escape; do
  newuser "corrupt-$answer"
  mkdir -p "$data"
  printf 'not json' >"$data/shared_preferences.json"
  start
  poll 30 shown || fail "no window: $(cat "$u/app.out")"
  dialog=$(visible)
  shows "$dialog" corrupt "The cache is corrupt"
  # A key the dialog gets before it takes input is lost (a loaded machine
  # once left the app waiting): sent again while the app still runs.
  for key_try in 1 2 3; do
    xdotool windowfocus --sync "$dialog" 2>/dev/null || true
    xdotool key --window "$dialog" "$answer"
    poll 6 gone && break
  done
  ended 0
  if [ "$answer" = Return ]; then
    [ ! -e "$data/shared_preferences.json" ] || fail "the preferences file stayed"
  fi
done
pass "damaged preferences: the cache-corrupt dialog, either answer exits 0"
