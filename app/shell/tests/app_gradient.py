# The window's background as the app draws it: a linear gradient from the
# top-left to the bottom-right corner of the theme colour (41, 121, 255 by
# default) over white (45/8/35 %) or, dark, over rgb(11, 17, 29) (25/12/25 %).
# The GUI tests import it to tell the background from what is drawn on it.
SEED = (41, 121, 255)
STOPS = {False: ((255, 255, 255), (0.45, 0.08, 0.35)), True: ((11, 17, 29), (0.25, 0.12, 0.25))}


def read_ppm(path):
    data = open(path, 'rb').read()
    magic, size, depth, px = data.split(b'\n', 3)
    w, h = map(int, size.split())
    return w, h, px


def expected(x, y, w, h, dark, seed=SEED):
    base, alphas = STOPS[dark]
    t = (x * w + y * h) / float(w * w + h * h)
    a = alphas[0] + (alphas[1] - alphas[0]) * t / 0.5 if t < 0.5 else alphas[1] + (alphas[2] - alphas[1]) * (t - 0.5) / 0.5
    return tuple(b + (s - b) * a for b, s in zip(base, seed))


class Image:
    def __init__(self, path):
        self.w, self.h, self.px = read_ppm(path)

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def background(self, x, y, dark, tol=8):
        return all(abs(c - e) <= tol for c, e in zip(self.at(x, y), expected(x, y, self.w, self.h, dark)))

    def theme(self, points):
        """The theme (False light, True dark) whose gradient every point shows, or None."""
        for dark in (False, True):
            if all(self.background(x, y, dark) for x, y in points):
                return dark
        return None
