#!/bin/sh
# The widgets gallery under Xvfb: the four card backgrounds (six colours
# over the two themes) checked by pixel against the page they stand on,
# the card variants (a grouped block's round ends and dividers, the badge
# by pixel, the quota line by tesseract),
# the side sheet's title over the dimmed page and the text dialog's
# "Submit" and field message read back with tesseract, the traffic
# charts over a real core's samples (charts_checks), the empty state's
# message and the flag emoji before town names, the find panel's counter
# and query read back too.
#   gallery_test.sh GALLERY GRAB
set -eu
gallery=$1
grab=$2
. "$(dirname "$0")/../../../shell/tests/gui_testing.sh"
gui_begin gallery_test gallery Xvfb tesseract python3
# The screenshot reader the checks below import.
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"
start_xvfb
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work"
chmod 700 "$work"

# One gallery for every scene: its input is a pipe we keep open on fd 4.
mkfifo "$work/in"
"$gallery" <"$work/in" >"$work/gallery.out" 2>&1 &
running=$!
exec 4>"$work/in"
shown=0

# waitready NAME: the gallery has said "ready" once more.
waitready() {
  name=$1
  shown=$((shown + 1))
  i=0
  until [ "$(grep -c '^ready ' "$work/gallery.out" 2>/dev/null)" -ge $shown ]; do
    i=$((i + 1)); [ $i -gt 100 ] && fail "$name: not ready ($(cat "$work/gallery.out"))"
    kill -0 "$running" 2>/dev/null || fail "$name: gallery ended ($(cat "$work/gallery.out"))"
    sleep 0.1
  done
}
waitready start  # the first scene, before any line

# scene NAME SCENE [dark]: shows the scene, waits until it is ready and
# saves the window as $work/NAME.ppm (and .png with KEEP_GUI_WORK).
scene() {
  name=$1
  shift
  echo "$*" >&4
  waitready "$name"
  win=$(awk '/^ready / {print $2; exit}' "$work/gallery.out")
  "$grab" "$work/$name.ppm" "$win" || fail "$name: screenshot"
  # To look at, when the folder is kept.
  [ -z "${KEEP_GUI_WORK:-}" ] || "$grab" "$work/$name.png" "$win" || true
}

# ocr NAME X Y W H: the text in that part of the shot (grey, twice the size).
ocr() {
  python3 - "$work/$1.ppm" "$work/$1-part.pgm" "$2" "$3" "$4" "$5" <<'PY'
import sys
from shots import Shot
shot = Shot(sys.argv[1])
x0, y0, cw, ch = map(int, sys.argv[3:7])
out = bytearray()
for y in range(y0, y0 + ch):
    row = bytearray()
    for x in range(x0, x0 + cw):
        v = min(shot.at(x, y))
        row += bytes((v, v))
    out += row + row
open(sys.argv[2], 'wb').write(b'P5\n%d %d\n255\n' % (2 * cw, 2 * ch) + bytes(out))
PY
  OMP_THREAD_LIMIT=1 tesseract "$work/$1-part.pgm" - 2>/dev/null
}

# The cards: each background is its colour laid over the page's surface.
for theme in light dark; do
  scene cards-$theme cards $theme
  python3 - "$work/cards-$theme.ppm" $theme <<'PY' || fail "card backgrounds ($theme)"
import sys
from shots import Shot, check, over
shot = Shot(sys.argv[1])
assert (shot.w, shot.h) == (720, 720), (shot.w, shot.h)
dark = sys.argv[2] == 'dark'
surface = (0x12, 0x13, 0x16) if dark else (0xfa, 0xf9, 0xfd)
primary = (0x29, 0x79, 0xff)
white, black = (255, 255, 255), (0, 0, 0)
# The colour table: selected either type, unselected filled, unselected plain.
expected = {
    'plain': over(black, 0.2, surface) if dark else over(white, 0.4, surface),
    'filled': over(black, 0.3, surface) if dark else over(white, 0.5, surface),
    'selected': over(primary, 0.4 if dark else 0.2, surface),
}
# Grid of 300 x 300 cards at 40, 380; sampled below their headers.
cells = {'plain': (40, 40), 'filled': (380, 40), 'plain selected': (40, 380), 'filled selected': (380, 380)}
wants = [('page', (20, 20), surface)]
for name, (x, y) in cells.items():
    want = expected['selected' if 'selected' in name else name]
    wants += [(name, (sx, sy), want) for sx, sy in ((x + 150, y + 200), (x + 60, y + 260), (x + 250, y + 150))]
check(shot, wants)
print('%s: %s' % (sys.argv[2], expected))
PY
  pass "the card backgrounds in the $theme theme"
done

# The variants: the quota line, the grouped block's corners and dividers,
# the badge on a selected card.
scene variants variants
text=$(ocr variants 40 275 300 22)
echo "$text" | grep -q "1.5GB / 10GB" || fail "quota traffic: $text"
echo "$text" | grep -q "Long term effective" || fail "quota expiry: $text"
python3 - "$work/variants.ppm" <<'PY' || fail "the variants' shapes and colours"
import sys
from shots import Shot, check, over
shot = Shot(sys.argv[1])
surface = (0xfa, 0xf9, 0xfd)
filled, selected = over((255, 255, 255), 0.5, surface), over((0x29, 0x79, 0xff), 0.2, surface)
# Three rows of 56 at 380, 40 .. 680, 208; the second selected.
check(shot, [
    ('first row, top left corner', (381, 41), surface), ('first row, top right corner', (678, 41), surface),
    ('last row, bottom left corner', (381, 207), surface), ('last row, bottom right corner', (678, 207), surface),
    ('first row, left edge', (383, 60), filled), ('middle row, left edge', (383, 124), selected),
    ('middle row, top left', (381, 97), selected), ('last row, left edge', (383, 180), filled),
    ('divider after the first row', (530, 95), (0xc4, 0xc6, 0xd0)),
    ('divider inset', (386, 95), filled), ('no divider after the last row', (530, 207), filled),
    # The default seed's primary at tone 80, opaque on the selected card.
    ('badge', (132, 206), (187, 195, 255)),
])
PY
pass "card variants, grouped rows and the quota line"

# The side sheet (360 wide at the right) over the dimmed page.
scene sheet sheet
text=$(ocr sheet 370 10 300 60)
echo "$text" | grep -q "Gallery Sheet" || fail "sheet title: $text"
python3 - "$work/sheet.ppm" <<'PY' || fail "the page is not dimmed"
import sys
from shots import Shot, check
# The surface under a black barrier at 54 %.
check(Shot(sys.argv[1]), [('page', (20, 20), tuple(round(c * (1 - 138 / 255)) for c in (0xfa, 0xf9, 0xfd)))])
PY
pass "side sheet over the dimmed page"

# The text dialog with its field message.
scene dialog dialog
# The dialog stands in the middle: its title, the field and its message.
text=$(ocr dialog 195 255 330 135)
echo "$text" | grep -q "Edit Address" || fail "no dialog title: $text"
echo "$text" | grep -q "Needs a scheme" || fail "no field message: $text"
# The actions at the dialog's bottom right (Material writes them in capitals).
text=$(ocr dialog 420 410 110 45)
echo "$text" | grep -qi "Submit" || fail "no Submit: $text"
pass "text dialog with its field message"
# The traffic charts fed each second by a real core's /traffic stream
# while curl downloads from nginx through the core's mixed port: the
# ring's colours at the angles its totals give, and the line flat at 70 %
# of its height while idle, in its upper half during the download.
charts_checks() {
  build=$(cd "$(dirname "$gallery")/../.." && pwd)
  caller=$build/tools/krav-caller
  core=$build/core/bridge/KravCore
  [ -x "$caller" ] && [ -x "$core" ] || fail "charts: krav-caller or KravCore not built in $build"
  [ -x /usr/sbin/nginx ] || fail "charts: nginx is not installed"
  claim_ports
  web=$((port_base + 1)) mixed=$((port_base + 2)) ctrl=$((port_base + 3))
  mkdir -p "$work/nginx/www" "$work/core-home"
  head -c 12000000 /dev/zero >"$work/nginx/www/big.bin"
  cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$web; root $work/nginx/www; limit_rate 1500k; }
}
NGINX
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" 2>"$work/nginx/stderr.log" 4>&- &
  pids="$pids $!"
  printf 'mixed-port: %s\nexternal-controller: 127.0.0.1:%s\nmode: rule\nlog-level: info\nrules:\n  - MATCH,DIRECT\n' \
    "$mixed" "$ctrl" >"$work/core.yaml"
  "$caller" --core "$core" --home "$work/core-home" --config "$work/core.yaml" >"$work/core.log" 2>&1 4>&- &
  pids="$pids $!"
  poll 20 curl -sf -o /dev/null "http://127.0.0.1:$ctrl/version" || fail "charts: no controller ($(tail -5 "$work/core.log"))"
  poll 10 curl -sf -o /dev/null -r 0-0 "http://127.0.0.1:$web/big.bin" \
    || fail "charts: nginx did not start ($(cat "$work/nginx/stderr.log"))"
  # The stream, a JSON line a second, into the gallery's input.
  mkfifo "$work/traffic"
  curl -sN --max-time 90 "http://127.0.0.1:$ctrl/traffic" >"$work/traffic" 4>&- &
  stream=$!
  while IFS= read -r sample; do printf 'traffic %s\n' "$sample"; done <"$work/traffic" >&4 &
  feed=$!
  pids="$pids $stream $feed"

  # samples N: the gallery has taken N samples.
  samples() { [ "$(grep -c 'chart-sample' "$work/gallery.out")" -ge "$1" ]; }
  # hold NAME: samples stop; once the ring's change is over the state
  # drawn goes to $work/NAME.json and the window to NAME.ppm.
  hold() {
    scene "$1" charts-hold
    grep 'chart-state' "$work/gallery.out" | tail -1 | sed 's/^.*chart-state //' >"$work/$1.json"
  }
  scene charts charts
  poll 10 samples 2 || fail "charts: no traffic samples ($(tail -3 "$work/gallery.out"))"
  hold charts-idle
  echo charts >&4  # the samples flow again
  waitready charts-resume
  curl -s --local-port 20000-32000 --socks5-hostname "127.0.0.1:$mixed" -o /dev/null \
    "http://127.0.0.1:$web/big.bin" 4>&- &
  download=$!
  pids="$pids $download"
  # A few seconds of the download in the history.
  taken=$(grep -c 'chart-sample' "$work/gallery.out")
  poll 15 samples $((taken + 3)) || fail "charts: no samples during the download"
  hold charts-busy
  # The feed holds the gallery's input open (the other helpers do not get
  # it): it goes before the input ends.
  kill "$download" "$stream" "$feed" 2>/dev/null || true
  wait "$feed" 2>/dev/null || true
  python3 - "$work" <<'PY' || fail "charts: ring colours or the line"
import json, math, sys
from shots import Shot
work = sys.argv[1]
primary = (0x29, 0x79, 0xff)
up, down = (0xe5, 0x39, 0x35), (0x43, 0xa0, 0x47)
def near(a, b, t=40): return max(abs(a[i] - b[i]) for i in range(3)) <= t
def ring(name):
    shot, state = Shot('%s/%s.ppm' % (work, name)), json.load(open('%s/%s.json' % (work, name)))
    # What the ring shows once its change is over: each total + 1, plus 1.
    values = [state['totals']['up'] + 2, state['totals']['down'] + 2]
    stroke, cx, cy = 10, 40 + 120, 40 + 120
    r = 120 - stroke / 2
    gap = math.asin(stroke / (2 * r)) * 2 * 1.2
    start = gap / 2 - math.pi / 2
    bad = []
    for value, colour in zip(values, (up, down)):
        sweep = value / sum(values) * (2 * math.pi - 2 * gap)
        a = start + sweep / 2  # the middle of the arc (of its cap when tiny)
        x, y = round(cx + r * math.cos(a)), round(cy + r * math.sin(a))
        if not near(shot.at(x, y), colour):
            bad.append('%s: %s at %.1f deg (%d,%d), not %s' % (name, shot.at(x, y), math.degrees(a), x, y, colour))
        start += sweep + gap
    if not near(shot.at(cx, cy), shot.at(20, 20), 3):
        bad.append('%s: the ring is filled' % name)
    return state, shot, bad
def line_top(shot, x):
    for y in range(340 - 2, 340 + 300):
        if near(shot.at(x, y), primary, 60):
            return y - 340
    return None
idle, idle_shot, bad = ring('charts-idle')
busy, busy_shot, more = ring('charts-busy')
bad += more
speeds = [t['up'] + t['down'] for t in busy['speeds']]
if max(speeds) < 500000:
    bad.append('no download in the samples: %s' % speeds)
# Idle: every sample alike, a flat line at 70 % (210 of 300).
for x in (60, 360, 660):
    top = line_top(idle_shot, x)
    if top is None or abs(top - 210) > 2:
        bad.append('idle line at x %d: top %s' % (x, top))
# Busy: the line rises into the upper half at the fastest sample. (The
# smoothed curve passes the midpoints between samples, so it touches the
# top only where the samples beside the fastest are as fast.)
n = len(speeds)
i = speeds.index(max(speeds))
x = min(max(40 + round(i / max(n - 1, 1) * 640), 42), 678)
top = line_top(busy_shot, x)
if top is None or top > 100:
    bad.append('busy line at sample %d (x %d): top %s' % (i, x, top))
print('idle totals %s, busy totals %s, speeds %s' % (idle['totals'], busy['totals'], speeds))
if bad:
    print('\n'.join(bad))
    sys.exit(1)
PY
  pass "traffic ring and line from the core's samples during a download"
}
charts_checks

# Rich text and toasts: the title strip over the frame's pages, the
# pre-release ribbon in its red, the Markdown heading and the plain links
# read back; the toast cards' borders and backgrounds by pixel.
check_rich_text() {
  scene richtext richtext
  text=$(ocr richtext 0 0 400 40)
  echo "$text" | grep -q "Title Strip" || fail "title strip: $text"
  text=$(ocr richtext 20 50 500 40)
  echo "$text" | grep -q "Maintenance Notice" || fail "Markdown heading: $text"
  text=$(ocr richtext 0 40 720 400)
  echo "$text" | grep -q "www.example.com" || fail "plain link: $text"
  echo "$text" | grep -q "removed" || fail "HTML body: $text"
  python3 - "$work/richtext.ppm" <<'PY' || fail "the ribbon or the page below the strip"
import sys
from shots import Shot, check, over
shot = Shot(sys.argv[1])
surface = (0xfa, 0xf9, 0xfd)
check(shot, [
    # The strip's colour (surfaceContainerHigh) above 40, the page below.
    ('title strip', (600, 30), (0xe9, 0xe7, 0xec)),
    ('page below the strip', (600, 700), surface),
])
# The ribbon's middle: #B71C1C at alpha 160 over the strip and its own
# shadow, a red; nothing of it below the corner.
r, g, b = shot.at(700, 34)
assert r > g + 60 and r > b + 60, ('ribbon', (r, g, b))
assert shot.at(650, 120) == surface, ('below the ribbon', shot.at(650, 120))
PY
  pass "rich text in the window frame, with the pre-release ribbon"

  for theme in light dark; do
    scene toasts-$theme toasts $theme
    text=$(ocr toasts-$theme 60 36 600 60)
    echo "$text" | grep -q "Saved the plan settings" || fail "toast message ($theme): $text"
    python3 - "$work/toasts-$theme.ppm" $theme <<'PY' || fail "toast colours ($theme)"
import sys
from shots import Shot, check, over
shot = Shot(sys.argv[1])
dark = sys.argv[2] == 'dark'
page = (0x12, 0x13, 0x16) if dark else (0xfa, 0xf9, 0xfd)
white = (255, 255, 255)
bg_ok = over((0x0f, 0x2d, 0x1a), 0.96, page) if dark else over(white, 0.97, page)
bg_err = over((0x2d, 0x15, 0x15), 0.96, page) if dark else over(white, 0.97, page)
check(shot, [
    ('success background', (640, 60), bg_ok),
    ('error background', (640, 60 + 94), bg_err),
])
PY
    pass "toast cards in the $theme theme"
  done
}
check_rich_text
# The empty state: its message read back, the illustration's star and
# picture above it; the flag names: the towns read back and the flags in
# colour (the emoji font draws them, not a box of the text font).
scene empty empty
# The label's middle: 37.5 % down the free height, under 200 + 16.
text=$(ocr empty 160 390 400 50)
echo "$text" | grep -q "No Proxies yet" || fail "empty state message: $text"
python3 - "$work/empty.ppm" <<'PY' || fail "the empty state's illustration"
import sys
from shots import Shot
shot = Shot(sys.argv[1])
# The star backdrop (a secondary container) and the picture's primary strokes
# in the 200 x 200 box above the message.
box = [shot.at(x, y) for x in range(260, 460, 4) for y in range(170, 370, 4)]
page = (0xfa, 0xf9, 0xfd)
assert sum(1 for p in box if p != page) > 800, 'no illustration'
assert any(p[2] > 200 and p[0] < 120 for p in box), 'no primary strokes'
PY
pass "the empty state's message under its illustration"

scene flag flag
text=$(ocr flag 40 30 640 220)
echo "$text" | grep -q "Tokyo" || fail "flag name: $text"
echo "$text" | grep -q "Berlin" || fail "flag name: $text"
python3 - "$work/flag.ppm" <<'PY' || fail "the flags are not drawn in colour"
import sys
from shots import Shot
shot = Shot(sys.argv[1])
def pixels(x0, y0):
    return [shot.at(x, y) for x in range(x0, x0 + 56) for y in range(y0, y0 + 52)]
japan = pixels(40, 40)    # white with a red disc
germany = pixels(40, 116)  # black, red and gold bands
red = lambda p: p[0] > 170 and p[1] < 90 and p[2] < 90
gold = lambda p: p[0] > 200 and p[1] > 150 and p[2] < 80
assert sum(map(red, japan)) > 80, 'no red disc'
assert sum(map(red, germany)) > 80 and sum(map(gold, germany)) > 80, 'no German bands'
PY
pass "flag emoji in colour before the town names"
# The reorder grid mid-drag: "One" held over "Three", so the first row
# reads Two, Three, One (the raised placeholder at its predicted slot);
# "Four" (two columns) and "Five" below. The cards left wiggle and carry
# their remove buttons; the held one does not.
reorder_check() {
  scene reorder reorder
  text=$(ocr reorder 40 40 640 100 | tr '\n' ' ')
  echo "$text" | grep -Eq "Two.*Three.*One" || fail "reorder: first row: $text"
  python3 - "$work/reorder.ppm" <<'PY' || fail "reorder: remove buttons"
import sys
from shots import Shot, near
shot = Shot(sys.argv[1])
surface = (0xfa, 0xf9, 0xfd)
# Left of a button's middle (its cross is light), which is 4 left of and
# 4 below the card's top-right corner
# (the grid clips what lies above it). Two now sits in the first column,
# Three in the second; the held One has none.
button = shot.at(229, 44)
bad = []
if near(button, surface, 40):
    bad.append('no remove button on Two: %s' % (button,))
if not near(shot.at(449, 44), button, 30):
    bad.append('no remove button on Three: %s' % (shot.at(449, 44),))
if near(shot.at(669, 44), button, 60):
    bad.append('the held card shows a remove button: %s' % (shot.at(669, 44),))
if bad:
    print('\n'.join(bad))
    sys.exit(1)
PY
  pass "reorder grid mid-drag: predicted slots and remove buttons"
}
reorder_check


# The find panel: its counter on the second of three matches, the query
# in its field, the strip on the surface colour and the case toggle
# (on) filled tonal, the expression toggle (off) not.
scene find find
text=$(ocr find 380 8 110 40)
echo "$text" | grep -q "2/3" || fail "find counter: $text"
text=$(ocr find 16 8 250 40)
echo "$text" | grep -q "DIRECT" || fail "find query: $text"
python3 - "$work/find.ppm" <<'PY' || fail "the find strip's colours"
import sys
from shots import Shot, check
surface = (0xfa, 0xf9, 0xfd)
# The query row ends at 16 + 360: a gap of 4, then ".*" and "Aa" (28 wide, 8 apart).
check(Shot(sys.argv[1]), [('strip', (8, 4), surface), ('case toggle', (302, 14), (0xda, 0xe2, 0xf9)),
                          ('expression toggle', (338, 14), surface)])
PY
pass "find panel counter and query"
exec 4>&-
wait "$running" 2>/dev/null || true
running=""
