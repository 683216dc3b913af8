#!/bin/sh
# The profiles page in the real app under Xvfb with the real core, as a
# new user: two subscriptions from nginx on loopback added by install-config
# links show as cards (label and usage line read back); one update and
# update all (a 500 and a stalled server: one failures dialog, a row each,
# two presses one run); sort writes only the rows whose order changed
# (counted in the app's SQLite); delete asks first; the profile text edited
# in the code editor is checked by the core and encrypted again, rejected
# text keeps the old file.
#   profiles_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
tests=$(cd "$(dirname "$0")" && pwd)
shell_tests="$tests/../../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin profiles_gui_test profiles Xvfb xdotool tesseract gio nginx python3 openbox curl
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user
claim_ports
web=$port_base
stall=$((port_base + 1))

# ---- Peers: nginx with the two subscriptions, a server that never answers ----
mkdir -p "$work/nginx/www" "$work/nginx/tmp"
doc='proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Proxies, type: select, proxies: [s1, DIRECT]}
rules:
  - MATCH,DIRECT
'
printf '%s' "$doc" >"$work/nginx/www/alpha.yaml"
printf '%s' "$doc" >"$work/nginx/www/beta.yaml"
start_nginx "$web" <<CONF
    location = /alpha.yaml {
      if (-f $work/nginx/fail-alpha) { return 500; }
      add_header Content-Disposition "attachment; filename=Alpha";
      add_header subscription-userinfo "upload=1073741824; download=1073741824; total=10737418240; expire=0";
    }
    location = /beta.yaml {
      if (-f $work/nginx/stall-beta) { proxy_pass http://127.0.0.1:$stall; }
      add_header Content-Disposition "attachment; filename=Beta";
      add_header subscription-userinfo "upload=0; download=536870912; total=2147483648; expire=0";
      proxy_read_timeout 300s;
    }
CONF
# Accepts and reads, never answers.
python3 -u - "$stall" >"$work/stall.out" 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); print("listening", flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
pids="$pids $!"
up() { curl -sf -o /dev/null "http://127.0.0.1:$web/alpha.yaml"; }
poll 20 up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
poll 20 grep -q listening "$work/stall.out" || fail "the stalled server did not start"
hits() { grep -c "GET /$1" "$work/nginx/access.log" || true; }

# ---- The app ----
whole="0 0 720 720"
db="$data/database.sqlite"
# sql STATEMENTS: against the app's database beside the running app (rows
# printed "a|b", one a line).
sql() {
  python3 -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
if sys.argv[2].lstrip().upper().startswith("SELECT"):
    for row in c.execute(sys.argv[2]): print("|".join(str(v) for v in row))
else:
    c.executescript(sys.argv[2]); c.commit()' "$db" "$1"
}

# The stalled server below fails by the app's idle limit, shortened for the
# test: waiting out a user's 30 s shows nothing more.
TARVIX_TEST_DOWNLOAD_IDLE_MS=5000
export TARVIX_TEST_DOWNLOAD_IDLE_MS
start
poll 30 mapped || fail "no window ($(cat "$u/app.out"))"

add() {
  link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$web%2F$1.yaml%3Ftoken%3Ds3cr3t"
  timeout 20 gio open "$link" || fail "gio open"
  shows "confirm_$1" "80 280 560 200" "$1" " OK$" || fail "the confirmation of $1: $(words "confirm_$1")"
  click_word "confirm_$1" "OK"
}
add alpha
poll 60 logged "install-config: profile " || fail "alpha was not added"
add beta
added() { [ "$(grep -c "install-config: profile " "$log")" -ge "$1" ]; }
poll 60 added 2 || fail "beta was not added"
shows cards "$whole" "Alpha" "Beta" "Profiles" || fail "the cards: $(words cards)"
has cards "10GB" || fail "no usage line: $(words cards)"
ocr body 0 260 720 380
has body "Home" && fail "the page under the profiles page shows through: $(words body)"
pass "both subscriptions show as cards with their usage"
# The second add dims the page under a spinner until the core has the
# profile; the cards read through it, but a click then is lost.
poll 60 settled 500 450 || fail "the page stayed dimmed after the adds"

# The cards' menu buttons: at the right end of each card's title row.
set -- $(word_at cards Alpha); alpha_y=$2
set -- $(word_at cards Beta); beta_x=$1
menu_of() { # CARD-X-OF-ITS-TITLE
  if [ "$1" = alpha ]; then click_at 325 $((alpha_y + 27)); else click_at 650 $((alpha_y + 27)); fi
}
open_menu() {
  menu_of "$1"
  shows "menu_$2" "$whole" "$2" || fail "the menu of $1: $(words "menu_$2")"
}
tip_box="80 220 560 320"

# ---- Update one: from the menu, then a 500 ----
before=$(hits alpha.yaml)
open_menu alpha Sync
click_word menu_Sync Sync
updated() { [ "$(hits alpha.yaml)" -gt "$before" ]; }
poll 30 updated || fail "the menu's sync did not download"
lacks after_sync "$tip_box" "Tip" || fail "a dialog after a good sync"
# The sync dims the page under a spinner until the core has the profile.
poll 60 settled 500 450 || fail "the page stayed dimmed after the sync"
touch "$work/nginx/fail-alpha"
open_menu alpha Sync
click_word menu_Sync Sync
shows sync_500 "$tip_box" "Tip" "Network" || fail "no dialog for the 500: $(words sync_500)"
click_word sync_500 "CONFIRM"
lacks sync_500_closed "$tip_box" "Network" || fail "the dialog stayed"
pass "update one from the menu; a 500 shows its error"

# ---- Update all: a 500 and a stalled server, two presses ----
touch "$work/nginx/stall-beta"
before=$(hits alpha.yaml)
xdotool mousemove --window "$win" 620 80 click 1 sleep 0.2 click 1
# The stalled download ends by the app's idle limit (5 s here).
shows failures "$tip_box" "Tip" "Alpha" "Beta" || fail "the failures dialog: $(words failures)"
cp "$u/failures.ppm" "$work/failures.ppm"
[ "$(hits alpha.yaml)" -eq $((before + 1)) ] || fail "two presses ran $(( $(hits alpha.yaml) - before )) updates"
grep -q "s3cr3t" "$u/failures.txt" && fail "the failures dialog shows the URL's query"
click_word failures "CONFIRM"
lacks failures_closed "$tip_box" "Beta" || fail "the failures dialog stayed"
rm -f "$work/nginx/fail-alpha" "$work/nginx/stall-beta"
pass "update all: one failures dialog with a row each, two presses one run"

# ---- Sort: only rows whose order changed are written ----
sql "CREATE TABLE writes(id INTEGER);
CREATE TRIGGER count_inserts AFTER INSERT ON profiles BEGIN INSERT INTO writes VALUES (NEW.id); END;
CREATE TRIGGER count_updates AFTER UPDATE ON profiles BEGIN INSERT INTO writes VALUES (NEW.id); END;" ||
  fail "the write counter"
writes() { sql "SELECT count(*) FROM writes"; }
open_sort() {
  xdotool mousemove --window "$win" 672 80 click 1
  shows "$1" "360 0 360 720" "Profiles" "sort" "Alpha" "Beta" || fail "the sort sheet: $(words "$1")"
}
confirm_sort() {
  click_at "$1" "$2"
  lacks "$3" "360 0 360 720" "sort" || fail "the sort sheet stayed"
}
count_is() { [ "$(writes)" -eq "$1" ]; }
# The rows added by the links have no order yet: the first confirm
# writes both; a second without a move writes none (the move after it
# adds exactly two).
open_sort sort1
confirm_sort 672 40 sort1_closed
poll 20 count_is 2 || fail "the first confirm wrote $(writes) rows"
open_sort sort2
confirm_sort 672 40 sort2_closed
open_sort sort3
xdotool mousemove --window "$win" 652 177 mousedown 1 sleep 0.2 mousemove --window "$win" 652 160 sleep 0.2 \
  mousemove --window "$win" 652 130 sleep 0.2 mousemove --window "$win" 652 110 sleep 0.2 mouseup 1
shows sort3_moved "360 60 360 200" "Beta" || fail "the sheet after the drag: $(words sort3_moved)"
set -- $(word_at sort3_moved Beta); moved_beta_y=$2
set -- $(word_at sort3_moved Alpha); moved_alpha_y=$2
[ "$moved_beta_y" -lt "$moved_alpha_y" ] || fail "the drag did not move Beta up"
confirm_sort 672 40 sort3_closed
poll 20 count_is 4 || fail "writes after a no-move and a move: $(writes), not 4"
sleep_free_order() {
  ocr order 0 120 720 140
  set -- $(word_at order Beta); ob=$1
  set -- $(word_at order Alpha); oa=$1
  [ "$ob" -lt "$oa" ]
}
poll 20 sleep_free_order || fail "the cards are not in the new order: $(words order)"
[ "$(sql "SELECT label FROM profiles ORDER BY \"order\"" | tr '\n' ' ')" = "Beta Alpha " ] ||
  fail "stored order: $(sql "SELECT label, \"order\" FROM profiles")"
# Moved and closed by back: nothing changes.
open_sort sort4
xdotool mousemove --window "$win" 652 177 mousedown 1 sleep 0.2 mousemove --window "$win" 652 130 sleep 0.2 \
  mousemove --window "$win" 652 110 sleep 0.2 mouseup 1
click_at 406 40
lacks sort4_closed "360 0 360 720" "sort" || fail "back did not close the sheet"
poll 20 sleep_free_order || fail "back changed the order"
[ "$(writes)" -eq 4 ] || fail "back wrote rows"
pass "sort: a no-move confirm writes nothing, a move writes the changed rows, back keeps the order"

# ---- Delete asks first ----
# Beta is the first card now.
click_at 325 $((alpha_y + 27))
shows menu_del "$whole" "Preview" "More" || fail "the menu: $(words menu_del)"
# Delete is the row under More (white on red, which the reading misses).
set -- $(awk '$5 == "More" && $2 < 500' "$u/menu_del.txt" | head -n 1)
[ $# -ge 5 ] || fail "no More in the menu: $(words menu_del)"
click_at $(($1 + $3 / 2)) $(($2 + $4 / 2 + 50))
shows del_ask "$tip_box" "sure" "delete" "Profile" " CANCEL$" || fail "no question: $(words del_ask)"
click_word del_ask "CANCEL"
lacks del_closed "$tip_box" "sure" || fail "the question stayed"
[ "$(sql "SELECT count(*) FROM profiles")" -eq 2 ] || fail "cancel deleted a profile"
shows still "$whole" "Alpha" "Beta" || fail "a card went: $(words still)"
pass "delete asks first; cancel keeps the profile"

# ---- The profile's text in the code editor ----
# Beta is the first card; its file as stored.
beta_id=$(sql "SELECT id FROM profiles WHERE label = 'Beta'")
beta_file="$data/profiles/$beta_id.yaml"
[ -f "$beta_file" ] || fail "no file for Beta ($beta_file)"
magic() { head -c 5 "$1" | od -An -tx1 | tr -d ' \n'; }
[ "$(magic "$beta_file")" = "004b524531" ] || fail "the stored file is not encrypted: $(magic "$beta_file")"
sum_before=$(sha256sum "$beta_file" | cut -d' ' -f1)

open_editor() { # NAME
  n=$1
  click_at 325 $((alpha_y + 27))
  shows "${n}_menu" "$whole" "Edit" || fail "the menu: $(words "${n}_menu")"
  click_word "${n}_menu" "Edit"
  shows "${n}_page" "360 0 360 720" "Name" "URL" "Profile" "Upload" || fail "the edit page: $(words "${n}_page")"
  # Read again: the first reading may have caught the sheet sliding in.
  ocr "${n}_page" 360 0 360 720
  # The chips under the file item: Edit, then Upload.
  set -- $(grep -i -- " Upload\$" "$u/${n}_page.txt" | head -n 1)
  upload_y=$2
  set -- $(awk -v y="$upload_y" '$5 ~ /^Edit$/ && $2 > y - 10 && $2 < y + 10' "$u/${n}_page.txt" | head -n 1)
  [ $# -ge 5 ] || fail "no Edit chip: $(words "${n}_page")"
  click_at $(($1 + $3 / 2)) $(($2 + $4 / 2))
  shows "${n}_editor" "$whole" "Beta" "proxies" "MATCH" || fail "the editor: $(words "${n}_editor")"
}
editor_save() { # x of the editor's save button: the second action from the right
  xdotool mousemove --window "$win" 650 28 click 1
}

# Rejected text: the core's message, the editor stays, the file is kept.
open_editor bad
xdotool mousemove --window "$win" 200 120 click 1 key ctrl+Home type --delay 20 'proxies: {not: ['
xdotool key Return
editor_save
shows bad_tip "$whole" "Tip" || fail "no message for rejected text: $(words bad_tip)"
cp "$u/bad_tip.ppm" "$work/rejected.ppm"
click_word bad_tip "CONFIRM"
shows bad_still "$whole" "Beta" "proxies" || fail "the editor went after a rejected text: $(words bad_still)"
cp "$u/bad_still.ppm" "$work/rejected-editor.ppm"
[ "$(sha256sum "$beta_file" | cut -d' ' -f1)" = "$sum_before" ] || fail "a rejected text changed the file"
pass "rejected text: the core's message, the editor stays open, the file is kept"

# The same editor, mended: the core accepts it; the edit page saves it
# encrypted again.
xdotool mousemove --window "$win" 300 75 click 1 key ctrl+Home shift+End Delete Delete
# A setting, not a comment: the editor's comments are light grey italics,
# which the reading misses.
xdotool key ctrl+End type --delay 20 'log-level: silent'
shows mended "0 0 720 240" "silent" || fail "the mended text: $(words mended)"
has mended "not:" && fail "the bad line stayed: $(words mended)"
editor_save
shows back_on_page "360 0 360 720" "EditProfile" "Upload" || fail "the editor did not close: $(words back_on_page)"
# The save button (white on the accent, which the reading misses): the
# sheet's bottom-right corner.
click_at 634 654
# New content on a subscription with auto update on: asked to switch it off.
shows auto_ask "$tip_box" "disable" "auto" " CONFIRM$" || fail "no auto-update question: $(words auto_ask)"
click_word auto_ask "CONFIRM"
lacks page_closed "360 0 360 720" "EditProfile" || fail "the edit page stayed: $(words page_closed)"
changed() { [ "$(sha256sum "$beta_file" | cut -d' ' -f1)" != "$sum_before" ]; }
poll 20 changed || fail "the accepted text was not written"
[ "$(magic "$beta_file")" = "004b524531" ] || fail "the saved file is not encrypted: $(magic "$beta_file")"
grep -q "silent" "$beta_file" && fail "the saved file holds plain text"
off() { [ "$(sql "SELECT auto_update FROM profiles WHERE id = $beta_id")" = 0 ]; }
poll 20 off || fail "auto update not switched off: $(sql "SELECT auto_update FROM profiles WHERE id = $beta_id")"
pass "edited text: checked by the core, saved encrypted (0x00 KRE1)"

echo "profiles_gui_test: all passed"
