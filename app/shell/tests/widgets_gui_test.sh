#!/bin/sh
# The root navigator's message dialog in the real app under Xvfb, as a new
# user: an install-config link to a subscription that a loopback nginx
# answers with 404 shows the prompt ("Add Profile"); confirming it ends in
# the failure as the app's message dialog, titled "Add Profile", with
# "Confirm" and no "Cancel"; Confirm closes it and nothing was added.
#   widgets_gui_test.sh TESSARVIND GRAB
set -eu
app=$1
grab=$2
for tool in Xvfb xdotool tesseract nginx python3 openbox; do
  command -v "$tool" >/dev/null 2>&1 || { echo "widgets_gui_test: $tool is not installed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvix-widgets-$$.XXXXXX")
pids=""
running=""
cleanup() {
  [ -n "$running" ] && kill -9 "$running" 2>/dev/null || true
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  [ -n "${KEEP_GUI_WORK:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "widgets_gui_test: FAIL: $*" >&2; [ -n "${log:-}" ] && tail -20 "$log" >&2; exit 1; }
pass() { echo "widgets_gui_test: ok: $*"; }

. "$(dirname "$0")/gui_testing.sh"
start_xvfb
pids="$pids $xvfb"
openbox >"$work/openbox.log" 2>&1 &
pids="$pids $!"
newuser user

# nginx on a free loopback port, answering 404 for everything.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 16; }
http {
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; location / { return 404; } }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/start.log" &
pids="$pids $!"
i=0
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null; do
  i=$((i + 1)); [ $i -gt 50 ] && fail "nginx did not listen: $(cat "$work/nginx/start.log")"; sleep 0.1
done

window() {
  i=0
  while :; do
    win=$(timeout 5 xdotool search --onlyvisible --pid "$running" 2>/dev/null | head -n 1 || true)
    [ -n "$win" ] && break
    i=$((i + 1)); [ $i -gt 150 ] && fail "no window ($(cat "$u/app.out"))"; sleep 0.1
  done
}
# ocr NAME: the middle of the window (where dialogs open) as text, one
# word a line with its box in window coordinates: "left top width height
# text" (grey at twice the size for tesseract).
ocr() {
  "$grab" "$u/$1.ppm" "$win" 2>/dev/null || fail "screenshot"
  python3 - "$u/$1.ppm" "$u/$1.pgm" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
magic, size, depth, px = data.split(b'\n', 3)
w, h = map(int, size.split())
x0, y0, cw, ch = 40, 120, 640, 480
grey = bytes(map(min, px[0::3], px[1::3], px[2::3]))
out = bytearray()
for y in range(y0, y0 + ch):
    row = grey[y * w + x0:y * w + x0 + cw]
    wide = bytearray(2 * cw)
    wide[0::2] = row
    wide[1::2] = row
    out += wide + wide
open(sys.argv[2], 'wb').write(b'P5\n%d %d\n255\n' % (2 * cw, 2 * ch) + bytes(out))
PY
  OMP_THREAD_LIMIT=1 tesseract "$u/$1.pgm" - --psm 11 tsv 2>/dev/null |
    awk -F'\t' 'NR > 1 && $12 != "" && $11 > 0 {
      print int($7 / 2) + 40, int($8 / 2) + 120, int($9 / 2), int($10 / 2), $12 }' >"$u/$1.txt"
}
words() { cut -d' ' -f5 "$u/$1.txt" | tr '\n' ' '; }
has() { grep -qi -- " $2\$" "$u/$1.txt"; }
# until_seen NAME WORD...: screenshots until every word is read, for 10 s.
until_seen() {
  name=$1; shift
  i=0
  while :; do
    ocr "$name"
    missing=""
    for w in "$@"; do has "$name" "$w" || missing="$missing $w"; done
    [ -z "$missing" ] && return 0
    i=$((i + 1)); [ $i -gt 12 ] && fail "$name: no$missing in: $(words "$name")"; sleep 0.5
  done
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
grep -q "GET /sub.yaml" "$work/nginx/logs/access.log" || fail "nginx was not asked"
pass "the 404 ends in the message dialog: \"Add Profile\", \"Confirm\" only"

click_word failure "Confirm"
i=0
while :; do
  ocr closed
  has closed "Confirm" || break
  i=$((i + 1)); [ $i -gt 20 ] && fail "the message dialog stayed: $(words closed)"; sleep 0.5
done
grep -qF "added and selected" "$log" && fail "a profile was added"
grep -q "s3cret" "$log" && fail "the token reached the log"
pass "Confirm closes the dialog; nothing was added"

echo "widgets_gui_test: all passed"
