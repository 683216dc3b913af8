#!/bin/sh
# The store in the real app and core under Xvfb, as a new user, against the
# fake panel: signed in through the login page, the store lists the plans;
# a plan, a period, a coupon and a method lead to the order sheet with
# "Proceed to pay" and the amount; its pay hands exactly the checkout link
# to xdg-open (the link recorder); "Payment Completed" with checkTrade 1
# says "not detected", with 3 refreshes the user info, toasts and goes back
# to the first screen; without a handler the pay says "Failed to open
# payment link"; a free order never opens the browser; the order history's
# footer; closing the store raises one silent sync.
#   store_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
recorder="$(dirname "$0")/../../foundation/tests/link_recorder.sh"
. "$shell_tests/gui_testing.sh"
gui_begin store_gui_test store Xvfb xdotool tesseract python3 openssl secret-tool curl xdg-open xdg-mime

# ---- The fake panel: one account on "Basic", three plans, one method ----
email="buyer@store.test"
password="Store-Pass-4821"
fx="$work/fixtures"
mkdir -p "$fx"
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
echo "$key" >"$fx/key"
iv=$(openssl rand -hex 16)
printf 'proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\nrules:\n  - MATCH,DIRECT\n' >"$work/plan.yaml"
vorta=$({ printf '%s' "$iv" | xxd -r -p; openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$work/plan.yaml"; } |
  base64 -w0 | tr '+/' '-_' | tr -d '=')
printf '[{"email": "%s", "password": "%s", "user": {"vorta": "%s", "planName": "Basic"}}]\n' \
  "$email" "$password" "$vorta" >"$fx/accounts.json"
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
echo '{"currency_symbol": "¥", "appName": "Store Test"}' >"$fx/config.json"
cat >"$fx/store.json" <<'JSON'
{"plans": [
   {"id": 1, "name": "Basic", "month_price": 1000, "content": "<ul><li>100 GB</li></ul>"},
   {"id": 2, "name": "Premium", "month_price": 3000, "year_price": 30000, "content": "<p>Fast lines</p>"},
   {"id": 3, "name": "Starter", "month_price": 0, "content": "<p>Try it</p>"}],
 "methods": [{"id": 1, "name": "Alipay", "handling_fee_fixed": 100, "handling_fee_percent": 2}],
 "coupons": {"SAVE5": {"type": 1, "value": 500}},
 "checkTrade": 1,
 "checkoutLink": "https://pay.example.test/pay?trade={trade}"}
JSON
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"
port=$(sed -n 's/^ready //p' "$work/panel.out")
control() {
  curl -sf --cacert "$work/panel/ca.pem" -H 'Content-Type: application/json' -d "$1" \
    "https://127.0.0.1:$port/control" >/dev/null || fail "control $1"
}
calls() { grep -c "^call / $1 " "$work/panel.log" || true; }

start_xvfb
newuser user
# The link recorder is the user's browser; the app's data moves with the
# XDG folders it sets.
links="$work/links"
eval "$(sh "$recorder" "$links")"
data="$XDG_DATA_HOME/Tarvix/Tessarvind"
log="$data/logs/Tessarvind.log"
clear_panel_token
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"

type_at() {
  set -- "$1" "$2" "$3" "${4:-0}" $(word_at "$1" "$2")
  click_at "$5" $(($6 + $4))
  xdotool type --delay 20 -- "$3"
}
login_page() { reads "$1" "" "Password" "Register" && ! has "$1" "Confirm"; }
# button NAME ANCHOR WORD DX DY W H WORD...: the box DX, DY from the
# middle of the anchor reading's WORD, W by H (a button with white text on
# the primary colour reads only on its own), holding every word.
button() {
  b_name=$1 b_from=$2 b_word=$3 b_dx=$4 b_dy=$5 b_w=$6 b_h=$7
  shift 7
  b_at=$(word_at "$b_from" "$b_word")
  b_x=${b_at% *} b_y=${b_at#* }
  b_box="$((b_x + b_dx)) $((b_y + b_dy)) $b_w $b_h"
  poll 30 reads "$b_name" "$b_box" "$@"
}
# click_below NAME WORD DY: clicks DY below the word's middle (a card's
# button under its plan name: white text on colour reads poorly).
click_below() {
  set -- "$3" $(word_at "$1" "$2")
  click_at "$2" $(($3 + $1))
}

# ---- Sign in as a new user would ----
start
window
poll 60 login_page login || fail "no login page: $(words login)"
type_at login "Password" "$password"
xdotool key shift+Tab
xdotool type --delay 20 -- "$email"
xdotool key Tab Return
shows home "" "Dashboard" || fail "no home shell after sign-in: $(words home)"
pass "signed in through the login page"
stop

# ---- The store: plan, period, coupon, method, sheet ----
store_page=qrc:/qt/qml/Tarvix/Panel/PlansPage.qml
TARVIX_TEST_OPEN_PAGE=$store_page start
window
shows plans "" "Online" "Store" "Premium" "Starter" || fail "no plans: $(words plans)"
has plans "Current Plan" || fail "the current plan is not marked: $(words plans)"
pass "the store lists the plans, the current one marked \"Current Plan\""
# Premium's "Select" (Basic, the current plan, says Renew).
click_below plans "Premium" 58
shows purchase "" "Place" "Order" "Yearly" "Alipay" "Have" "Monthly" || fail "no purchase page: $(words purchase)"
click_word purchase "Yearly"
# The coupon field lies under "Have a coupon?" (its hint reads poorly).
type_at purchase "Have" "SAVE5" 48
# Return in the field applies it, as "Apply" does.
xdotool key Return
shows coupon "" "saving" || fail "no coupon banner: $(words coupon)"
pass "period, coupon and method chosen"
# pay_of NAME QUESTION: presses the method row's Pay (at the row's right
# end, on the name's line) until the purchase question shows: a toast
# still up takes the first tap (a tap outside closes it).
pay_of() {
  set -- "$2" $(xdotool getwindowgeometry "$win" | awk '/Geometry/ {split($2, a, "x"); print a[1]}') \
    $(word_at "$1" "Alipay")
  for po_try in 1 2 3; do
    click_at $(($2 - 80)) $(($4 + 10))
    poll 8 reads "$1" "" "overwrite" "Cancel" && return 0
  done
  fail "no purchase question: $(words "$1")"
}
pay_of coupon question
# Premium over the current Basic: the overwrite question.
confirm_in() {
  # "Confirm" is the filled half beside "Cancel".
  set -- $(word_at "$1" "Cancel")
  click_at $(($1 + 186)) "$2"
}
confirm_in question
# 300.00 - 5.00 = 295.00; fee 2 % + 1.00 = 6.90.
shows sheet "" "Confirm Order" "301.90" "Fee" "Discount" || fail "no order sheet: $(words sheet)"
# The pay button lies under the "Payment Fee" row.
button sheetpay sheet "Fee" -78 27 400 42 "Proceed" "301.90" || fail "no \"Proceed to pay\" with the amount: $(words sheetpay)"
pass "the sheet: \"Proceed to pay\" and ¥301.90 (fee, discount rows)"
python3 - "$u/sheetpay.ppm" "$work/sheet.png" <<'PY'
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
parts = data.split(b'\n', 3)
w, h = map(int, parts[1].split())
px = parts[3]
raw = b''.join(b'\x00' + px[y * w * 3:(y + 1) * w * 3] for y in range(h))
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
open(sys.argv[2], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) +
                              chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
PY
[ -n "${STORE_SHOTS:-}" ] && cp "$work/sheet.png" "$STORE_SHOTS/"

click_word sheetpay "Proceed"
got_link() { [ -s "$links/links.txt" ]; }
poll 30 got_link || fail "no link reached the recorder"
sleep 1
[ "$(wc -l <"$links/links.txt")" -eq 1 ] || fail "more than one link: $(cat "$links/links.txt")"
grep -qx 'https://pay.example.test/pay?trade=[0-9]*' "$links/links.txt" || fail "not the checkout link: $(cat "$links/links.txt")"
pass "pay hands exactly the checkout link to xdg-open"

ocr paid
click_word paid "Completed"
shows notyet "" "not" "detected" || fail "no \"not detected\": $(words notyet)"
pass "checkTrade 1: \"Payment not detected yet\""

# Without a handler the browser does not open.
rm -f "$links/data/applications/tarvix-link-recorder.desktop"
lacks gone "" "detected" || true
ocr again
button againpay again "Fee" -78 27 400 42 "Proceed" || fail "no pay button: $(words againpay)"
click_word againpay "Proceed"
shows nohandler "" "Failed" "payment" || fail "no open failure: $(words nohandler)"
[ "$(wc -l <"$links/links.txt")" -eq 1 ] || fail "a link reached the recorder without a handler"
pass "no handler: \"Failed to open payment link\""

control '{"store": {"checkTrade": 3}}'
syncs=$(calls sync)
lacks settled "" "Failed" || true
ocr paid2
click_word paid2 "Completed"
shows success "" "successful" || fail "no success toast: $(words success)"
poll 30 test "$(calls sync)" -gt "$syncs" || fail "the user info was not refreshed"
lacks first "" "Alipay" || fail "not back on the first screen: $(words first)"
pass "checkTrade 3: user info refreshed, \"Payment successful!\", the first screen"
stop

# ---- A free order never opens the browser ----
TARVIX_TEST_OPEN_PAGE=$store_page start
window
shows plans2 "" "Starter" || fail "no plans: $(words plans2)"
click_below plans2 "Starter" 58
shows purchase2 "" "Place" "Alipay" || fail "no purchase page: $(words purchase2)"
pay_of purchase2 question2
# Starter over the now current Premium: asked again.
confirm_in question2
shows free "" "Free" "purchased" || fail "no free purchase toast: $(words free)"
[ "$(wc -l <"$links/links.txt")" -eq 1 ] || fail "the free order opened the browser"
pass "a free order: \"Plan purchased successfully (Free)\", no browser"
stop

# ---- The order history's footer ----
orders=$(calls saveOrder)
TARVIX_TEST_OPEN_PAGE=qrc:/qt/qml/Tarvix/Panel/OrderHistoryPage.qml start
window
shows history "" "Order" "History" "Total" "records" || fail "no order history: $(words history)"
# tesseract sometimes reads a stray mark after the bold count ("2?").
has history "Total $orders[^0-9 ]\{0,1\} records" || fail "footer does not read Total $orders records: $(words history)"
pass "the order history's footer: Total $orders records"
stop

# ---- Closing the store raises one silent sync ----
TARVIX_TEST_OPEN_PAGE=$store_page start
window
shows plans3 "" "Online" "Premium" || fail "no plans: $(words plans3)"
# The app's own syncs at start come first: counted once the count holds.
held() { n=$(calls sync); sleep 1; [ "$(calls sync)" -eq "$n" ]; }
poll 20 held || fail "the syncs at start did not settle"
syncs=$(calls sync)
set -- $(word_at plans3 "Online")
# The back button sits at the header's left end, on the title's line.
click_at 40 "$2"
lacks closed "" "Premium" || fail "the store did not close: $(words closed)"
poll 30 test "$(calls sync)" -gt "$syncs" || fail "no sync after closing the store"
sleep 2
# The store's one sync; the click that closed it may also make the window
# active, which brings the app's resume sync (at most one in 30 s).
[ "$(calls sync)" -le $((syncs + 2)) ] || fail "more than one store sync after closing the store"
lacks quiet "" "Failed" || fail "the sync was not silent: $(words quiet)"
pass "closing the store raised one silent sync"
stop
