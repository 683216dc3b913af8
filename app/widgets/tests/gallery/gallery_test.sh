#!/bin/sh
# The widgets gallery under Xvfb: the four card backgrounds (six colours
# over the two themes) checked by pixel against the page they stand on,
# the card variants (a grouped block's round ends and dividers, the badge
# by pixel, the quota line by tesseract),
# the side sheet's title over the dimmed page and the text dialog's
# "Submit" and field message read back with tesseract, the find panel's
# counter and query read back too.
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
