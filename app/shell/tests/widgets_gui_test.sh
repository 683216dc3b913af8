#!/bin/sh
# The root navigator's message dialog in the real app under Xvfb, as a new
# user: an install-config link to a subscription that a loopback HTTP server
# answers with 404 shows the prompt ("Add Profile"); confirming it ends in
# the failure as the app's message dialog, titled "Add Profile", with
# "Confirm" and no "Cancel"; Confirm closes it and nothing was added.
#   widgets_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
. "$(dirname "$0")/gui_testing.sh"
gui_begin widgets_gui_test widgets Xvfb xdotool tesseract python3 openbox
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# A subscription server on a loopback port the system picks, answering 404
# for everything (its folder is empty).
mkdir -p "$work/www"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/http.out" 2>&1 &
pids="$pids $!"
serving() { grep -q "^Serving HTTP on 127.0.0.1 port [0-9]" "$work/http.out"; }
poll 20 serving || fail "no http server: $(cat "$work/http.out")"
port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/http.out")

visible() {
  win=$(timeout 5 xdotool search --onlyvisible --pid "$running" 2>/dev/null | head -n 1 || true)
  [ -n "$win" ]
}
window() { poll 60 visible || fail "no window ($(cat "$u/app.out"))"; }
# ocr NAME: the middle of the window (where dialogs open) as text, one
# word a line with its box in window coordinates: "left top width height
# text" (one reading of the grey as it is, at twice the size).
ocr() {
  ask read "$u/$1" "$win" 40 120 640 480 asis || fail "screenshot: $rd_answer"
}
words() { cut -d' ' -f5 "$u/$1.txt" | tr '\n' ' '; }
has() { grep -qi -- " $2\$" "$u/$1.txt"; }
# until_seen NAME WORD...: screenshots until every word is read, for 60 s.
all_read() {
  ocr "$seen_name"
  missing=""
  for w in $seen_words; do has "$seen_name" "$w" || missing="$missing $w"; done
  [ -z "$missing" ]
}
until_seen() {
  seen_name=$1; shift
  seen_words="$*"
  poll 60 all_read || fail "$seen_name: no$missing in: $(words "$seen_name")"
}
click_word() {
  set -- $(grep -i -m1 -- " $2\$" "$u/$1.txt" || true)
  [ $# -ge 5 ] || fail "no \"$2\" to click"
  xdotool mousemove --window "$win" $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
}

link="vorta://install-config?url=http%3A%2F%2F127.0.0.1%3A$port%2Fsub.yaml%3Ftoken%3Ds3cret"
"$app" "$link" >"$u/app.out" 2>&1 &
running=$!
window
until_seen prompt "Add" "Profile" "OK"
pass "the install-config prompt reads \"Add Profile\""

click_word prompt "OK"
until_seen failure "Add" "Profile" "Confirm"
has failure "Cancel" && fail "the message dialog offers Cancel: $(words failure)"
has failure "s3cret" && fail "the token is on the screen: $(words failure)"
grep -q "GET /sub.yaml" "$work/http.out" || fail "the subscription server was not asked"
pass "the 404 ends in the message dialog: \"Add Profile\", \"Confirm\" only"

click_word failure "Confirm"
confirm_gone() { ocr closed; ! has closed "Confirm"; }
poll 60 confirm_gone || fail "the message dialog stayed: $(words closed)"
grep -qF "added and selected" "$log" && fail "a profile was added"
grep -q "s3cret" "$log" && fail "the token reached the log"
pass "Confirm closes the dialog; nothing was added"

echo "widgets_gui_test: all passed"
