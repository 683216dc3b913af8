# grey.py IN.ppm OUT.pgm [X Y W H [invert]]: the window's screenshot (or that
# part of it, inverted for light text on dark) as a grey PGM at twice the
# size, for tesseract. The lowest channel, so white on red reads as well as
# black on grey. On a light picture every grey from 150 up becomes white:
# the app's gradient and the tinted cards then make one plain paper, where
# tesseract otherwise passes over words it reads in a crop. That paper also
# takes grey labels from 150 up, so a light picture is written a second
# time as it is, to OUT with ".plain" before its suffix, for a second
# reading. Row at a time: a loaded machine makes a per-pixel loop slow.
import sys

data = open(sys.argv[1], 'rb').read()
magic, size, depth, px = data.split(b'\n', 3)
w, h = map(int, size.split())
x0, y0, cw, ch = map(int, sys.argv[3:7]) if len(sys.argv) > 6 else (0, 0, w, h)
flip = bytes(range(255, -1, -1)) if len(sys.argv) > 7 else None
rows = []
for y in range(y0, y0 + ch):
    line = px[(y * w + x0) * 3:(y * w + x0 + cw) * 3]
    grey = bytes(map(min, line[0::3], line[1::3], line[2::3]))
    if flip:
        grey = grey.translate(flip)
    rows.append(grey)
sample = b''.join(r[::7] for r in rows[::7])
paper = bytes(255 if v >= 150 else v for v in range(256))
light = len(sample) > 0 and sum(sample) > 128 * len(sample)


def write(path, table):
    out = bytearray()
    for grey in rows:
        if table:
            grey = grey.translate(table)
        row = bytearray(2 * cw)
        row[0::2] = grey
        row[1::2] = grey
        out += row + row
    open(path, 'wb').write(b'P5\n%d %d\n255\n' % (2 * cw, 2 * ch) + bytes(out))


write(sys.argv[2], paper if light else None)
if light:
    stem, dot, suffix = sys.argv[2].rpartition('.')
    write(stem + '.plain.' + suffix if dot else sys.argv[2] + '.plain', None)
