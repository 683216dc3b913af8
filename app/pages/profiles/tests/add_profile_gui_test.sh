#!/bin/sh
# Adding profiles in the real app under Xvfb with the real core, as a new
# user: the add page (read "QR code", "File", "URL"); a QR image made by
# qrencode holding the URL of a subscription nginx serves, picked through
# the open dialog; a local file; a URL typed into the dialog. Each road
# closes the add page, shows the profiles page and stores a validated,
# encrypted profile; the first profile stays current. Then the first
# profile's override page: a rule added through the rule dialog shows its
# line and is stored for that profile.
#   add_profile_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
tests=$(cd "$(dirname "$0")" && pwd)
shell_tests="$tests/../../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin add_profile_gui_test addprofile Xvfb xdotool tesseract nginx python3 openbox curl qrencode
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user
claim_ports
web=$port_base

# ---- nginx with two subscriptions ----
mkdir -p "$work/nginx/www" "$work/nginx/tmp" "$work/picks"
doc='proxies:
  - {name: s1, type: socks5, server: 127.0.0.1, port: 1}
proxy-groups:
  - {name: Proxies, type: select, proxies: [s1, DIRECT]}
rules:
  - MATCH,DIRECT
'
printf '%s' "$doc" >"$work/nginx/www/qr.yaml"
printf '%s' "$doc" >"$work/nginx/www/typed.yaml"
printf '%s' "$doc" >"$work/picks/local.yaml"
start_nginx "$web" <<CONF
    location = /qr.yaml { add_header Content-Disposition "attachment; filename=Scanned"; }
    location = /typed.yaml { add_header Content-Disposition "attachment; filename=Typed"; }
CONF
up() { curl -sf -o /dev/null "http://127.0.0.1:$web/qr.yaml"; }
poll 20 up || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
qrencode -s 6 -o "$work/picks/sub.png" "http://127.0.0.1:$web/qr.yaml"

# ---- The app, opened on the add page ----
whole="0 0 720 720"
db="$data/database.sqlite"
sql() {
  python3 -c 'import sqlite3, sys
c = sqlite3.connect(sys.argv[1], timeout=10)
for row in c.execute(sys.argv[2]): print("|".join(str(v) for v in row))' "$db" "$1"
}
magic() { head -c 5 "$1" | od -An -tx1 | tr -d ' \n'; }
rows() { [ "$(sql "SELECT COUNT(*) FROM profiles")" = "$1" ]; }
# The open dialog: a window of its own that takes the focus; the path is
# typed into its name field.
other_window() { a=$(xdotool getactivewindow 2>/dev/null || true); [ -n "$a" ] && [ "$a" != "$win" ]; }
pick_path() {
  poll 20 other_window || fail "no open dialog for $1"
  xdotool type --delay 10 "$1"
  xdotool key Return
}

TARVIX_TEST_OPEN_PAGE="qrc:/qt/qml/Tarvix/Pages/Profiles/AddProfilePage.qml" start
poll 30 mapped || fail "no window ($(cat "$u/app.out"))"
poll 30 logged "test page opened" || fail "the add page did not open"
shows add "$whole" "QR" "code" "File" "URL" || fail "the add page: $(words add)"
cp "$u/add.ppm" "$work/add-page.ppm"
pass "the add page reads QR code, File and URL"

# ---- QR road ----
click_word add "QR"
pick_path "$work/picks/sub.png"
poll 60 logged "added from a URL and selected" || fail "the QR profile was not added"
poll 20 rows 1 || fail "no row for the QR profile"
shows cards_qr "$whole" "Scanned" || fail "the QR profile's card: $(words cards_qr)"
# The add page slides away: a reading during the slide holds both.
lacks cards_qr "$whole" "Directly" || fail "the add page stayed open: $(words cards_qr)"
qr_id=$(sql "SELECT id FROM profiles WHERE label = 'Scanned'")
[ -n "$qr_id" ] || fail "no profile labelled Scanned"
[ "$(magic "$data/profiles/$qr_id.yaml")" = "004b524531" ] || fail "the QR profile's file is not encrypted"
pass "QR code: the subscription it holds is stored encrypted and shown"

# ---- File road: from the profiles page's add button ----
open_add() {
  shows "$1" "$whole" "Profiles" || fail "not on the profiles page: $(words "$1")"
  # The floating "Add Profile" button (white on the accent, which the
  # reading misses): above the bar at the right.
  click_at 646 579
  shows "$1_add" "$whole" "File" "URL" || fail "the add page did not open: $(words "$1_add")"
  # The page slides in: a click read during the slide lands beside it.
  still_at=""
  poll 20 still "$1_add" "$whole" "File" || fail "the add page does not come to rest: $(words "$1_add")"
}
open_add before_file
click_word before_file_add "File"
pick_path "$work/picks/local.yaml"
poll 60 logged "added from a file and selected" || fail "the file profile was not added"
poll 20 rows 2 || fail "no row for the file profile"
shows cards_file "$whole" "local.yaml" || fail "the file profile's card: $(words cards_file)"
file_id=$(sql "SELECT id FROM profiles WHERE label = 'local.yaml'")
[ "$(sql "SELECT url FROM profiles WHERE id = $file_id")" = "" ] || fail "the file profile has a URL"
[ "$(magic "$data/profiles/$file_id.yaml")" = "004b524531" ] || fail "the file profile's file is not encrypted"
pass "File: labelled with its name, no URL, stored encrypted"

# ---- URL road ----
open_add before_url
click_word before_url_add "URL"
shows url_dialog "$whole" "Import" "SUBMIT" || fail "no URL dialog: $(words url_dialog)"
# The field: under the dialog's title ("Import from URL"), once the
# dialog's entry has ended (a click placed during it misses the field).
still_at=""
poll 30 still url_dialog "$whole" "Import" || fail "the URL dialog does not come to rest: $(words url_dialog)"
set -- $(word_at url_dialog "Import")
click_at "$1" $(($2 + 67))
xdotool type --delay 10 "http://127.0.0.1:$web/typed.yaml"
ocr url_typed $whole
cp "$u/url_typed.ppm" "$work/url-dialog.ppm"
click_word url_dialog "SUBMIT"
poll 60 rows 3 || fail "the URL profile was not added"
shows cards_url "$whole" "Typed" || fail "the URL profile's card: $(words cards_url)"
cp "$u/cards_url.ppm" "$work/profiles-after.ppm"
pass "URL: the typed subscription is stored and shown"

# The first profile stays current: the log names it when it was selected.
grep -q "profile $qr_id added from a URL and selected" "$log" || fail "the QR profile's add was not logged"

# ---- Override: a rule added through the rule dialog ----
# The first card's menu button: at the right end of its title row.
# The typed profile's download dims the page until the core has it.
poll 60 settled 500 450 || fail "the page stayed dimmed after the add"
set -- $(word_at cards_url "Scanned")
click_at 325 $(($2 + 27))
# Above the bar, which has a More of its own.
shows ov_menu "0 0 720 610" "More" || fail "the card's menu: $(words ov_menu)"
click_word ov_menu "More"
shows ov_more "$whole" "Override" || fail "the menu's More: $(words ov_more)"
click_word ov_more "Override"
shows ov_page "$whole" "Override" "Added" "rules" "ADD" || fail "the override page: $(words ov_page)"
click_word ov_page "ADD"
shows ov_dialog "$whole" "Add" "rule" "CONFIRM" || fail "no rule dialog: $(words ov_dialog)"
# The content field's light placeholder reads poorly: the field lies 120
# under the dialog's title.
set -- $(word_at ov_dialog "rule")
click_at 360 $(($2 + 120))
xdotool type --delay 10 "example.org"
ocr ov_dialog_typed $whole
cp "$u/ov_dialog_typed.ppm" "$work/rule-dialog.ppm"
click_word ov_dialog "CONFIRM"
shows ov_rule "$whole" "DOMAIN" "example" || fail "the added rule's line: $(words ov_rule)"
# The dialog fades out over the page: a reading during the fade holds both.
lacks ov_rule "$whole" "CONFIRM" || fail "the rule dialog stayed: $(words ov_rule)"
cp "$u/ov_rule.ppm" "$work/override-page.ppm"
stored_rule=$(sql "SELECT r.value FROM rules r JOIN profile_rule_mapping m ON m.rule_id = r.id WHERE m.profile_id = $qr_id AND m.scene = 'added'")
case "$stored_rule" in *",example.org,DIRECT") ;; *) fail "the stored rule: $stored_rule" ;; esac
pass "Override: the rule from the dialog shows its line and is stored for the profile"
echo "add_profile_gui_test: all passed"
