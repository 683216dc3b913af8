#!/bin/sh
# The editor page with highlighted YAML on a real X display (Xvfb): the
# page's Qt Quick Test draws it through the xcb platform, its picture is
# read back by tesseract (the keys and values are there as text) and
# checked for the theme's key colour.
#   editor_gui_test.sh QUICK_TESTS CASES_FILE
set -eu
runner=$1
cases=$2
. "$(dirname "$0")/../../../shell/tests/gui_testing.sh"
gui_begin editor_gui_test editor Xvfb tesseract python3
start_xvfb
pids="$pids $xvfb"
newuser user

shot="$u/editor.png"
TARVIX_EDITOR_SHOT="$shot" QT_QUICK_CONTROLS_STYLE=Material \
  "$runner" -area pages_editor -platform xcb -input "$cases" EditorPage::test_highlightedYaml >"$u/run.out" 2>&1 ||
  fail "the case failed: $(tail -20 "$u/run.out")"
[ -s "$shot" ] || fail "no picture"
pass "the page drew highlighted YAML"

# Grey at twice the size for tesseract; the count of pixels in the keys'
# colour (#986801) on the way.
key=$(python3 - "$shot" "$u/editor.pgm" <<'PY'
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, chunks, w, h, ctype = 8, b'', 0, 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h, depth, ctype = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        chunks += body
    pos += 12 + n
raw = zlib.decompress(chunks)
bpp = 4 if ctype == 6 else 3
stride = w * bpp
rows, prev = [], bytearray(stride)
i = 0
for y in range(h):
    f = raw[i]; line = bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b = prev[x]; c = prev[x - bpp] if x >= bpp else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
key = 0
out = bytearray()
for line in rows:
    grey = bytearray(w)
    for x in range(w):
        r, g, b = line[x * bpp], line[x * bpp + 1], line[x * bpp + 2]
        grey[x] = min(r, g, b)
        if abs(r - 0x98) < 20 and abs(g - 0x68) < 20 and b < 30: key += 1
    wide = bytearray(2 * w); wide[0::2] = grey; wide[1::2] = grey
    out += wide + wide
open(sys.argv[2], 'wb').write(b'P5\n%d %d\n255\n' % (2 * w, 2 * h) + bytes(out))
print(key)
PY
)
[ "$key" -gt 50 ] || fail "no key colour on screen ($key pixels)"
OMP_THREAD_LIMIT=1 tesseract "$u/editor.pgm" - --psm 6 2>/dev/null >"$u/editor.txt" || fail "tesseract"
for word in "mixed-port:" "7890" "proxies:" "DOMAIN-SUFFIX" "MATCH" "DIRECT"; do
  grep -q -- "$word" "$u/editor.txt" || fail "'$word' not read: $(cat "$u/editor.txt")"
done
pass "tesseract reads the text"
