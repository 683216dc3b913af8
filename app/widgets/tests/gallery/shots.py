# The gallery test's reading of a screenshot (binary PPM): the colour at a
# point, a colour laid over another, and a table of expected colours.
import sys


class Shot:
    def __init__(self, path):
        data = open(path, 'rb').read()
        magic, size, depth, self.px = data.split(b'\n', 3)
        self.w, self.h = map(int, size.split())

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])


def over(c, a, under):
    return tuple(round(c[i] * a + under[i] * (1 - a)) for i in range(3))


def near(got, want, tolerance):
    return max(abs(got[i] - want[i]) for i in range(3)) <= tolerance


def check(shot, wants, tolerance=3):
    """wants: (name, (x, y), colour) rows; exits 1 listing the misses."""
    bad = ['%s at %d,%d: %s, not %s' % (name, x, y, shot.at(x, y), colour)
           for name, (x, y), colour in wants if not near(shot.at(x, y), colour, tolerance)]
    if bad:
        print('\n'.join(bad))
        sys.exit(1)
