#!/bin/sh
# The theme, hotkey and backup pages in the real app under Xvfb with the
# real core, as a new user with one subscription: the tools page's
# "Theme" -> the Red swatch, dark mode and Russian change the running app
# (tesseract reads "Тема"); "Hotkey Management" -> the record dialog takes
# ctrl+alt+s from xdotool (read back), and the stored combination then
# starts the proxy through the shell's grab; "Backup and Restore" -> the
# WebDAV dialog binds nginx with its dav module (green dot, the user
# read), backup and restore through the restore options; a local restore
# of the configuration files only leaves a setting changed since the
# backup as it is.
#   theme_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
here=$(dirname "$0")
shell_tests=$here/../../shell/tests
. "$shell_tests/gui_testing.sh"
gui_begin theme_gui_test theme Xvfb xdotool tesseract python3 openbox curl nginx
claim_ports
mixed=$port_base
dav=$((port_base + 1))
start_xvfb
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# ---- Peers: the subscription over HTTP, nginx with its dav module ----
mkdir -p "$work/sub"
printf 'proxies: []\nrules:\n  - MATCH,DIRECT\n' >"$work/sub/sub.yaml"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/sub" >"$work/http.out" 2>&1 &
pids="$pids $!"
serving() { grep -q "^Serving HTTP on 127.0.0.1 port [0-9]" "$work/http.out"; }
poll 20 serving || fail "no http server: $(cat "$work/http.out")"
subport=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/http.out")
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$dav;
    root $work/nginx/www;
    client_max_body_size 64m;
    location / {
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids="$pids $!"
dav_up() { [ "$(curl -s -o /dev/null -w '%{http_code}' -X OPTIONS "http://127.0.0.1:$dav/")" = 200 ]; }
poll 20 dav_up || fail "nginx dav did not answer: $(cat "$work/nginx/error.log")"

prefs="$data/shared_preferences.json"
stored() { [ -s "$prefs" ]; }
config() {
  python3 - "$prefs" "$1" <<'PY'
import json, sys
c = json.loads(json.load(open(sys.argv[1]))["config"])
print(eval(sys.argv[2], {"c": c}))
PY
}
# is EXPR VALUE: the stored settings' EXPR prints VALUE now.
is() { [ "$(config "$1")" = "$2" ]; }

# ---- A first start, then the subscription ----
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
listening() { curl -s -o /dev/null --max-time 2 -x "http://127.0.0.1:$mixed" "http://127.0.0.1:$subport/sub.yaml"; }

TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
back() { xdotool mousemove --window "$win" 45 78 click 1; }

# ---- Theme ----
# height WORD NAME: the height of the word's box in a reading.
height() { awk -v w="$1" '$5 == w {print $4; exit}' "$u/$2.txt"; }
# titled NAME WORD...: a reading of the page holds the words and the
# Settings title (a frame read as the page comes in can show the entries
# before the title).
titled() { t_name=$1; shift; reads "$t_name" "0 0 720 720" "$@" && [ -n "$(height Settings "$t_name")" ]; }
poll 60 titled tools "Theme" "Hotkey" || fail "no Theme entry or Settings title: $(words tools)"
base_h=$(height Settings tools)
[ -n "$base_h" ] || fail "no Settings title on the tools page: $(words tools)"
click_word tools "Theme"
shows theme "0 0 720 720" "Theme" "mode" "English" || fail "no theme page: $(words theme)"
pass "tesseract reads the theme page"
# colour_at RRGGBB: the middle of the pixels of that exact colour (a swatch).
colour_at() {
  screenshot "$u/colour.ppm" || fail "screenshot"
  python3 - "$u/colour.ppm" "$1" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
_, size, _, px = d.split(b'\n', 3)
w, h = map(int, size.split())
want = bytes.fromhex(sys.argv[2])
xs, ys = [], []
for i in range(0, w * h * 3, 3):
    if px[i:i + 3] == want:
        xs.append((i // 3) % w)
        ys.append((i // 3) // w)
if len(xs) < 50:
    sys.exit(1)
print(sum(xs) // len(xs), sum(ys) // len(ys))
PY
}
red=$(colour_at DC2626) || fail "no Red swatch on screen"
click_at $red
poll 20 is 'c["themeProps"].get("primaryColor")' 4292617766 || fail "Red not stored"
# The mode buttons: light, dark, system at the right end of the "Theme mode" row.
# The group (3 x 40 wide, 4 apart, 4 inside) ends at the column's right edge.
set -- $(grep -m1 -- " mode\$" "$u/theme.txt")
click_at 612 $(($2 + $4 / 2 + 6))
poll 20 is 'c["themeProps"]["themeMode"]' dark || fail "dark not stored"
# The window turned dark: the page's middle is mostly dark pixels.
screenshot "$u/dark.ppm" || fail "screenshot"
dark_share() {
  python3 - "$u/dark.ppm" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
_, size, _, px = d.split(b'\n', 3)
w, h = map(int, size.split())
row = px[(h // 2) * w * 3:(h // 2 + 1) * w * 3]
dark = sum(1 for i in range(0, len(row), 3) if max(row[i:i + 3]) < 90)
print(dark * 100 // w)
PY
}
[ "$(dark_share)" -ge 50 ] || fail "the window is not dark ($(dark_share)% dark)"
pass "the swatch and dark mode are stored and the window is dark"
# Russian: the first column's third tile, two rows (48 + 12 each) below
# "English" in the second column (the columns 324 apart).
set -- $(grep -m1 -- " English\$" "$u/theme.txt")
tile_x=$(($1 + $3 / 2 - 324))
tile_y=$(($2 + $4 / 2))
click_at "$tile_x" $((tile_y + 120))
poll 20 is 'c["appSettingProps"].get("locale")' ru || fail "Russian not stored"
read_ru() {
  ask read "$u/ru" "$win" 0 0 720 200 invert,first,text,lang=rus || return 1
  grep -q "Тема" "$u/ru.txt"
}
poll 60 read_ru || fail "no \"Тема\" after choosing Russian: $(tr '\n' ' ' <"$u/ru.txt")"
pass "tesseract reads \"Тема\" in the running app"
# Back to the system's language: the "Auto" tile.
click_at "$tile_x" "$tile_y"
poll 20 is 'c["appSettingProps"].get("locale")' None || fail "Auto not stored"
stop

# ---- Hotkeys ----
python3 - "$prefs" <<'PY' || fail "settings edit"
import json, sys
d = json.load(open(sys.argv[1]))
c = json.loads(d["config"])
c["themeProps"]["themeMode"] = "light"
# The theme's own text scale, far above the limit: applied as 1.4.
c["themeProps"]["textScale"] = {"enable": True, "scale": 2.0}
d["config"] = json.dumps(c)
json.dump(d, open(sys.argv[1], "w"))
PY
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Pages/Tools/ToolsPage.qml start
window
poll 60 titled tools2 "Hotkey" || fail "no Hotkey Management or Settings title: $(words tools2)"
# Section titles grow by (s - 1) * 0.5 + 1: 1.2 at the limit, 1.5 unclamped.
big_h=$(height Settings tools2)
[ -n "$big_h" ] || fail "no Settings title on the tools page: $(words tools2)"
ratio=$((big_h * 100 / base_h))
[ "$ratio" -ge 110 ] && [ "$ratio" -le 135 ] || fail "text scale 2.0 gave titles $ratio% of their size (want about 120%)"
pass "a text scale of 2.0 is applied as 1.4 (titles at $ratio%)"
click_word tools2 "Hotkey"
shows hotkeys "0 0 720 720" "Start/Stop" || fail "no hotkey rows: $(words hotkeys)"
click_word hotkeys "Start/Stop"
shows record "0 0 720 720" "Please" "press" || fail "no record dialog: $(words record)"
# No modifier: refused.
xdotool key F5
shows recordf5 "0 0 720 720" "F5" || fail "F5 not shown: $(words recordf5)"
click_word recordf5 "Confirm"
shows refused "0 0 720 720" "correct" "hotkey" || fail "no refusal: $(words refused)"
click_word refused "CONFIRM"
lacks refused2 "0 0 720 720" "correct" || fail "the tip stays"
[ "$(config 'c["hotKeyActions"]')" = "[]" ] || fail "F5 alone was stored"
pass "a combination without modifier is refused"
shows hotkeys1 "0 0 720 720" "Start/Stop" || fail "no hotkey rows: $(words hotkeys1)"
click_word hotkeys1 "Start/Stop"
shows record "0 0 720 720" "Please" "press" || fail "no record dialog: $(words record)"
xdotool keydown ctrl keydown alt key s keyup alt keyup ctrl
shows record2 "0 0 720 720" "CTRL" "ALT" || fail "the recorded keys are not shown: $(words record2)"
pass "tesseract reads the recorded keys"
click_word record2 "Confirm"
poll 20 is '[(h["action"], h["key"], sorted(h["modifiers"])) for h in c["hotKeyActions"]]' \
  "[('start', 458774, ['alt', 'control'])]" || fail "ctrl+alt+s not stored: $(config 'c["hotKeyActions"]')"
listening && fail "the core listens before the hotkey"
# The shell's grab: system-wide, the window need not have the focus. It is
# taken when the record dialog has closed, which logs nothing: a press
# that came before it is pressed once more (a press that started the
# proxy has it listening within seconds).
xdotool key ctrl+alt+s
poll 15 listening || { xdotool key ctrl+alt+s; poll 60 listening; } ||
  fail "the hotkey did not start the proxy ($(tail -5 "$log"))"
pass "the stored combination starts the proxy"
# Its own combination again: refused as a conflict.
shows hotkeys2 "0 0 720 720" "Switch" || fail "no hotkey rows: $(words hotkeys2)"
click_word hotkeys2 "Start/Stop"
shows own "0 0 720 720" "CTRL" "Confirm" || fail "no record dialog: $(words own)"
click_word own "Confirm"
shows conflict "0 0 720 720" "conflict" || fail "no conflict for its own keys: $(words conflict)"
click_word conflict "CONFIRM"
lacks conflict2 "0 0 720 720" "conflict" || fail "the tip stays"
pass "confirming the action's own combination is refused"
# Another action's keys, typed in its dialog in the other modifier order:
# the grabs let go while a dialog records, so the proxy keeps running, and
# the dialog refuses them.
click_word hotkeys2 "Switch"
shows mode "0 0 720 720" "Please" "press" || fail "no record dialog: $(words mode)"
xdotool keydown alt keydown ctrl key s keyup ctrl keyup alt
shows mode2 "0 0 720 720" "CTRL" "ALT" || fail "the recorded keys are not shown: $(words mode2)"
sleep 2
listening || fail "the grab took ctrl+alt+s while the dialog recorded"
click_word mode2 "Confirm"
shows conflict3 "0 0 720 720" "conflict" || fail "no conflict for another action's keys: $(words conflict3)"
click_word conflict3 "CONFIRM"
lacks conflict4 "0 0 720 720" "conflict" || fail "the tip stays"
pass "another action's combination is refused in any modifier order; the grabs wait while a dialog records"
# Remove on an action without entry appends one without hotkey.
click_word hotkeys2 "TUN"
shows tun "0 0 720 720" "Please" "press" || fail "no record dialog: $(words tun)"
click_word tun "Remove"
poll 20 is '[(h["action"], h["key"]) for h in c["hotKeyActions"]]' "[('start', 458774), ('tun', None)]" ||
  fail "no empty tun entry: $(config 'c["hotKeyActions"]')"
pass "remove appends an entry without hotkey"
back

# ---- Backup and Restore ----
shows tools3 "0 0 720 720" "Backup" || fail "no Backup and Restore: $(words tools3)"
click_word tools3 "Backup"
shows backup "0 0 720 720" "Bind" "Local" || fail "no backup page: $(words backup)"
click_word backup "Bind"
shows davdialog "0 0 720 720" "WebDAV" "configuration" || fail "no WebDAV dialog: $(words davdialog)"
# The address field's light placeholder reads poorly: the field lies 47
# under the dialog's title.
set -- $(word_at davdialog "configuration")
click_at "$1" $(($2 + 47))
xdotool type --window "$win" "http://127.0.0.1:$dav"
xdotool key --window "$win" Tab
xdotool type --window "$win" "alice"
xdotool key --window "$win" Tab
xdotool type --window "$win" "wonder"
shows davdialog2 "0 0 720 720" "Save" || fail "no Save: $(words davdialog2)"
click_word davdialog2 "Save"
poll 20 is 'c["davProps"]["uri"]' "http://127.0.0.1:$dav" || fail "the account is not stored"
# The password is kept in protected storage, not in the settings.
[ "$(config 'c["davProps"]["password"]')" = "" ] || fail "the password is in the settings file"
shows bound "0 0 720 720" "alice" "Connectivity" || fail "the bound user is not shown: $(words bound)"
pass "tesseract reads the bound user"
green() {
  screenshot "$u/dot.ppm" || return 1
  python3 - "$u/dot.ppm" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
_, size, _, px = d.split(b'\n', 3)
w, h = map(int, size.split())
n = sum(1 for i in range(0, len(px) - 2, 3) if (px[i], px[i + 1], px[i + 2]) == (0x10, 0xB9, 0x81))
sys.exit(0 if n > 20 else 1)
PY
}
poll 20 green || fail "no green connectivity dot"
pass "the dot turns green on OPTIONS 200"
set -- $(grep -m1 -- " Backup\$" "$u/bound.txt" | head -1)
ocr bound2 0 0 720 720
# The remote Backup row lies below File; the local one below "Local".
# row_below NAME WORD: the first WORD below the "File" row (the page's
# title holds "Backup" and "Restore" too).
row_below() {
  awk -v w="$2" '$5 == "File" && !f {f = $2} f && $2 > f + 10 && $5 == w {print $1 + $3 / 2, $2 + $4 / 2; exit}' "$u/$1.txt"
}
remote_backup=$(row_below bound2 Backup)
click_at $remote_backup
shows backed "0 0 720 720" "Backup" "success" || fail "no Backup success: $(words backed)"
[ -s "$work/nginx/www/Tessarvind/backup.zip" ] || fail "no backup.zip on the server"
pass "the WebDAV backup reached nginx"
click_word backed "CONFIRM"
lacks backed2 "0 0 720 720" "success" || fail "the message dialog stays"
ocr bound3 0 0 720 720
remote_restore=$(row_below bound3 Restore)
click_at $remote_restore
shows options "0 0 720 720" "Restore" "all" "data" || fail "no restore options: $(words options)"
click_word options "all"
shows restored "0 0 720 720" "Restore" "success" || fail "no Restore success: $(words restored)"
pass "the WebDAV restore through the restore options"
click_word restored "CONFIRM"
lacks restored2 "0 0 720 720" "success" || fail "the message dialog stays"

# ---- The restore strategy ----
# Below the fold at the larger text: the wheel turns the page on.
scrolled_to() {
  ocr "$1" 0 0 720 720
  has "$1" "$2" && return 0
  xdotool mousemove --window "$win" 360 400 click --repeat 3 5
  return 1
}
poll 30 scrolled_to strategy "COMPATIBLE" || fail "no strategy button: $(words strategy)"
click_word strategy "COMPATIBLE"
shows strategies "0 0 720 720" "Override" "Compatible" || fail "no strategy dialog: $(words strategies)"
click_word strategies "Override"
poll 20 is 'c["appSettingProps"]["restoreStrategy"]' override || fail "override not stored"
pass "the strategy dialog writes restoreStrategy"

# ---- Local backup and restore through the file dialogs ----
ocr local 0 0 720 720
local_backup=$(awk '$5 == "Local" && !f {f = $2} f && $2 > f + 10 && $5 == "Backup" {print $1 + $3 / 2, $2 + $4 / 2; exit}' "$u/local.txt")
[ -n "$local_backup" ] || fail "no local Backup: $(words local)"
click_at $local_backup
saved="$work/local-backup.zip"
# The save dialog's name field has the focus.
# The file dialog is a window of its own, active once it has the focus.
dialog_up() {
  [ "$(xdotool search --onlyvisible --pid "$running" 2>/dev/null | wc -l)" -ge 2 ] &&
    [ "$(xdotool getactivewindow 2>/dev/null)" != "$win" ]
}
poll 30 dialog_up || fail "no save dialog"
xdotool key ctrl+a
xdotool type "$saved"
xdotool key Return
shows lbacked "0 0 720 720" "Backup" "success" || fail "no local Backup success: $(words lbacked)"
[ -s "$saved" ] || fail "no archive at $saved"
click_word lbacked "CONFIRM"
lacks lbacked2 "0 0 720 720" "success" || fail "the message dialog stays"
# A setting changed after this backup: restoring the configuration files
# only must leave it as it now is.
poll 30 scrolled_to strategy2 "OVERRIDE" || fail "no strategy button: $(words strategy2)"
click_word strategy2 "OVERRIDE"
shows strategies2 "0 0 720 720" "Override" "Compatible" || fail "no strategy dialog: $(words strategies2)"
click_word strategies2 "Compatible"
poll 20 is 'c["appSettingProps"]["restoreStrategy"]' compatible || fail "compatible not stored"
ocr local 0 0 720 720
local_restore=$(awk '$5 == "Local" && !f {f = $2} f && $2 > f + 10 && $5 == "Restore" {print $1 + $3 / 2, $2 + $4 / 2; exit}' "$u/local.txt")
click_at $local_restore
shows loptions "0 0 720 720" "files" "only" "all" || fail "no restore options: $(words loptions)"
# A press during the dialog's entry may miss: pressed again while it shows.
chose_files() {
  dialog_up && return 0
  ocr lo 0 0 720 720
  has lo "configuration" && click_word lo "files"
  return 1
}
poll 30 chose_files || fail "no open dialog"
xdotool key ctrl+a
xdotool type "$saved"
xdotool key Return
shows lrestored "0 0 720 720" "Restore" "success" || fail "no local Restore success: $(words lrestored)"
is 'c["appSettingProps"]["restoreStrategy"]' compatible ||
  fail "restoring the configuration files only changed the settings: $(config 'c["appSettingProps"]["restoreStrategy"]')"
pass "local backup and restore through the file dialogs; the configuration files only leave the settings as they were"
stop
pass "all"
