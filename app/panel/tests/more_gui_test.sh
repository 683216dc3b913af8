#!/bin/sh
# The panel's "More" page, the About page and the run log in the real app
# and core under Xvfb, as a new (signed-in) user, against the fake panel:
# the page's entries; the quiet check shows the new-version dialog once
# when the panel offers one and nothing otherwise; the website reaches the
# link recorder, and without a configured one "Website URL not
# configured"; About shows its title and the version, two quick presses of
# "Check for updates" ask the panel once, and leaving mid-check shows
# nothing; the run log shows a line of the log file.
#   more_gui_test.sh TESSARVIND GRAB FAKE_PANEL
set -eu
app=$1
grab=$2
fake=$3
shell_tests="$(dirname "$0")/../../shell/tests"
recorder="$(dirname "$0")/../../foundation/tests/link_recorder.sh"
. "$shell_tests/gui_testing.sh"
gui_begin more_gui_test more Xvfb xdotool tesseract python3 openssl curl xdg-mime

# ---- The fake panel: a website and an update on offer ----
fx="$work/fixtures"
mkdir -p "$fx"
echo 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f >"$fx/key"
echo '{"appName": "Fake Panel", "website": "example.test/home"}' >"$fx/config.json"
echo '{"status": 1, "msg": "Version Nine is ready", "link": "https://get.example.test/nine"}' >"$fx/update.json"
echo '{"main": [""]}' >"$fx/manifests.json"
echo '["{base}/manifest/main"]' >"$fx/sources.json"
"$fake" --fixtures "$fx" --out "$work/panel" >"$work/panel.out" 2>"$work/panel.log" &
pids="$pids $!"
ready() { grep -q '^ready ' "$work/panel.out"; }
poll 20 ready || fail "the fake panel did not start ($(cat "$work/panel.log"))"
panel_port=$(sed -n 's/^ready //p' "$work/panel.out")
control() {
  curl -sS --cacert "$work/panel/ca.pem" -X POST -H 'Content-Type: application/json' \
    -d "$1" "https://127.0.0.1:$panel_port/control" >/dev/null || fail "control $1"
}
update_calls() { grep -c "^call / update POST" "$work/panel.log" || true; }

start_xvfb
newuser user
# The default browser is the link recorder; the app's data follow its XDG
# folders.
eval "$(sh "$recorder" "$work/links")"
data="$XDG_DATA_HOME/Tarvix/Tessarvind"
log="$data/logs/Tessarvind.log"
mkdir -p "$data/logs"
printf '%s\n' "2026-12-17 09:00:00.000 [WARN] [gui] fixture line for the run log" >"$log"
export TARVIX_PANEL_ENV="$work/panel/panel_env.json"

# The bar's "More": the third of the bar's three items (x 120..600) at
# y 660, as the home shell lays it out.
open_more() {
  shows bar "0 560 720 160" "Home" "Account" || fail "no bar: $(words bar)"
  click_at $((120 + 12 + (456 / 3) * 2 + 76)) 660
}

start
window
open_more
# ---- The quiet check: the dialog once (over the page, soon after its
# first frame; a loaded machine may show it before the page is read) ----
shows offer "" "Version" "Nine" "Later" || fail "no new-version dialog: $(words offer)"
[ "$(update_calls)" = 1 ] || fail "the quiet check asked $(update_calls) times"
click_word offer "Later"
lacks gone "" "Nine" || fail "the dialog stayed: $(words gone)"
sleep 1
misses again "" "Nine" || fail "the dialog came back: $(words again)"
pass "the quiet check shows the new-version dialog once"

shows more "" "Support" "Website" "Preferences" "About" || fail "no More page: $(words more)"
pass "the More page shows its entries"

# ---- The website reaches the link recorder ----
click_word more "Website"
recorded() { grep -qx "https://example.test/home" "$work/links/links.txt"; }
poll 20 recorded || fail "no website link recorded: $(cat "$work/links/links.txt")"
pass "Official Website opens https://example.test/home in the browser"

# ---- About: title, version, two quick presses, leaving mid-check ----
click_word more "About"
shows about "" "About" "1.10.0" "Check" || fail "no About page: $(words about)"
control '{"update": {"status": 0}, "updateDelayMs": 1500}'
before=$(update_calls)
set -- $(word_at about "Check")
xdotool mousemove --window "$win" "$1" "$2" click --repeat 2 --delay 60 1
shows latest "" "latest" || fail "no latest-version toast: $(words latest)"
[ "$(update_calls)" = $((before + 1)) ] || fail "two presses asked $(($(update_calls) - before)) times"
pass "About reads \"About Us\" and the version; two quick presses ask once"

# The toast goes; a check, then back before its answer: nothing shows.
lacks quiet "" "latest" || fail "the toast stayed: $(words quiet)"
control '{"update": {"status": 1, "msg": "Version Nine is ready"}, "updateDelayMs": 2500}'
before=$(update_calls)
ocr about2
click_word about2 "Check"
# The framed back button sits at the page's top left.
click_at 46 86
poll 10 test "$(update_calls)" -gt "$before" || fail "the check did not start"
sleep 4
misses left "" "Nine" || fail "a dialog after leaving: $(words left)"
misses left2 "" "latest" || fail "a toast after leaving: $(words left2)"
pass "leaving About mid-check shows nothing"

# ---- The run log: a line of the log file ----
shows more2 "" "About" || fail "not back on More: $(words more2)"
click_word more2 "About"
shows about3 "" "Run" || fail "no About page again: $(words about3)"
click_word about3 "Run"
shows runlog "" "fixture" "Issues" || fail "no fixture line in the run log: $(words runlog)"
pass "the run log shows the fixture line"

# ---- No website configured, no update: nothing but the toast ----
control '{"appConfig": {"appName": "Fake Panel"}, "update": {"status": 0}, "updateDelayMs": 0}'
stop
start
window
open_more
shows more3 "" "Website" || fail "no More page after restart: $(words more3)"
poll 20 test "$(update_calls)" -ge 1 || true
click_word more3 "Website"
shows unset "" "not" "configured" || fail "no \"Website URL not configured\": $(words unset)"
misses nodialog "" "Nine" || fail "a dialog without an offer: $(words nodialog)"
pass "no website: \"Website URL not configured\"; no offer: no dialog"
stop
