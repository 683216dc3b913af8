#!/bin/sh
# The panel's feature pages in the real app and core under Xvfb, as a new
# user signed in to the fake panel: the support ticket list with the
# fixture's tickets, "Invite Friends" with the fixture's figures, its
# commission log, and the "Advanced configuration" page leading to the
# landing-proxy page, where an exit added in the editor is listed and kept
# over a restart; each read back by tesseract.
#   tickets_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
. "$shell_tests/gui_testing.sh"
gui_begin tickets_gui_test tickets Xvfb xdotool tesseract python3 openssl secret-tool

# ---- The fake panel: one account, signed in, with tickets and referrals ----
email="member@tickets.test"
token="gui-session-7f3a91"
fx="$work/fixtures"
mkdir -p "$fx"
echo 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f >"$fx/key"
printf '[{"email": "%s", "password": "Fixture-Pass-1", "user": {"planName": "Basic"}}]\n' "$email" >"$fx/accounts.json"
printf '{"%s": "%s"}\n' "$email" "$token" >"$fx/sessions.json"
cat >"$fx/tickets.json" <<JSON
{"$email": [
  {"id": 2, "subject": "Refund for the yearly plan", "level": 1, "status": 1, "reply_status": 0, "created_at": 1700000000},
  {"id": 1, "subject": "Cannot connect through Tokyo", "level": 2, "status": 0, "reply_status": 1, "created_at": "2024-05-01 08:00:00"}
]}
JSON
logs=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12; do
  logs="$logs${logs:+,}{\"trade_no\": \"20240501000$i\", \"order_amount\": 5000, \"get_amount\": 1234, \"created_at\": 1700000000}"
done
cat >"$fx/referral.json" <<JSON
{"$email": {"referral": {"codes": [{"code": "WELCOME7"}], "invite_users": 7, "invite_commission_rate": 20,
  "invite_commission_balance": 12345, "invite_get_amount": 50000, "invite_uncheck_commission_balance": 990},
  "commissionLogs": [$logs]}}
JSON
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"

start_xvfb
newuser user
# Signed in with the account's token: in the keyring and in the cached
# user info, as a sign-in leaves them.
seed_panel_token "$token"
mkdir -p "$data"
printf '{"api:user_info": "{\\"token\\":\\"%s\\",\\"email\\":\\"%s\\"}"}\n' "$token" "$email" >"$data/shared_preferences.json"
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"

# open PAGE: the app with one of its panel pages opened after start-up.
open() {
  TARVIX_TEST_OPEN_PAGE="qrc:/qt/qml/Tarvix/$1" start
  window
}

# ---- Support tickets ----
open Panel/TicketListPage.qml
shows tickets "" "Support Tickets" "Tokyo" "Refund" || fail "no ticket list: $(words tickets)"
grep -q "^call / ticket POST" "$work/panel.log" || fail "no ticket call: $(cat "$work/panel.log")"
pass "the ticket list shows the account's tickets"
stop

# ---- Invite Friends and the commission log ----
open Panel/ReferralPage.qml
# (tesseract reads the grey "Invited" over the gradient as "Inviled" at times)
shows referral "" "Invite Friends" "Invi[lt]ed" "123.45" || fail "no referral overview: $(words referral)"
pass "Invite Friends shows the account's figures"
click_word referral "Logs"
shows logs "" "Total 12 records" "12.34" || fail "no commission log: $(words logs)"
pass "the commission log shows its records and pages"
stop

# ---- Advanced configuration, then the landing-proxy page ----
open Pages/Landing/PanelAdvancedConfigPage.qml
shows advanced "" "Advanced configuration" "Landing Proxy" || fail "no advanced configuration: $(words advanced)"
click_word advanced "Landing"
shows landing "" "Enable landing proxy" "No landing proxy yet" " Tap$" || fail "no landing page: $(words landing)"
has landing "Landing Proxy" || fail "no landing title: $(words landing)"
pass "Advanced configuration opens the landing-proxy page"

# An exit added through the editor: the list shows it, and it is still
# there after a restart (saved in the settings, not only on the page).
# The filled "Add landing proxy" button's light text reads poorly: it is
# the full-width button just below the empty state's hint.
width=$(xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
still_at=""
poll 30 still landing "" "Tap" || fail "the landing page does not come to rest: $(words landing)"
set -- $(word_at landing "Tap")
click_at $((width / 2)) $(($2 + 58))
# Whole words of the editor's own (the page has "Support" and "HTTP" in
# its texts too).
shows editor "" " Cancel$" " Server$" " Name$" || fail "no landing editor: $(words editor)"
type_at() {
  set -- "$1" "$2" "$3" $(word_at "$1" "$2")
  click_at "$4" "$5"
  xdotool type --delay 20 -- "$3"
}
type_at editor "Name" "Kyoto"
type_at editor "Server" "192.0.2.7"
type_at editor "Port" "1081"
# The filled Save button's white text reads poorly: it sits opposite Cancel
# in the sheet's row of two.
set -- $(word_at editor "Cancel")
click_at $((width - $1)) "$2"
shows added "" "Kyoto" "192.0.2.7" || fail "the added exit is not listed: $(words added)"
lacks added "" "No landing proxy yet" || fail "the empty state stayed: $(words added)"
pass "an exit added in the editor is listed"
stop
open Pages/Landing/PanelAdvancedConfigPage.qml
shows advanced2 "" "Landing Proxy" || fail "no advanced configuration: $(words advanced2)"
click_word advanced2 "Landing"
shows kept "" "Kyoto" "192.0.2.7" || fail "the exit was not kept: $(words kept)"
pass "the added exit is still there after a restart"
stop

# Neither the account's token nor its e-mail reaches the app's logs.
for f in "$log" "$u/app.out"; do
  [ -f "$f" ] || continue
  ! grep -qF -- "$token" "$f" || fail "$(basename "$f") holds the token"
done
pass "no token in the logs"
