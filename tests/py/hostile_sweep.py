"""Every method and attribute of the display, font and sprite objects, called
with hostile values: None, NaN and infinities, integers at and past the
32- and 64-bit limits, rectangles of extreme sizes, odd strings, objects of
the wrong types and objects whose __init__ never ran. Run as a script
(`hostile_sweep.py <seed> <rounds>`) by test_hostile.py; prints "survived"
at the end.

For each method the number of arguments is read from the error a wrong
count gives, one call that converts is found (a hint, or random typical
values), and from it the values each position accepts; then `rounds` calls
draw from those. Attributes are set to every value and read back. Now and
then a frame is drawn between the calls."""
import os
import random
import re
import sys

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
os.environ.setdefault("CUPS_SERVER", "/nonexistent/drel-cups.sock")

import drel  # noqa: E402
import drelfont as f  # noqa: E402
import drelgraphics as g  # noqa: E402
import drelscene as ds  # noqa: E402
import drelsprite as sp  # noqa: E402

PF = g.PixelFormat
gs = g.GraphicsSystem()
rnd = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 1)
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50


class PyImage(g.IImage):
    def __init__(self, w=4, h=4, stride=16, n=64, fmt=PF.PXL_A8R8G8B8):
        g.IImage.__init__(self)
        self._s = (w, h, stride, fmt)
        self._d = drel.System().CreateByteSeq()
        self._d.Resize(n)

    width = property(lambda s: s._s[0])
    height = property(lambda s: s._s[1])
    stride = property(lambda s: s._s[2])
    pixelFmt = property(lambda s: s._s[3])
    imgData = property(lambda s: s._d)
    palette = property(lambda s: None)


IMAGES = [gs.CreateImage(8, 8, fmt) for fmt in (PF.PXL_A8R8G8B8, PF.PXL_R5G6B5, PF.PXL_PAL8, PF.PXL_X8R8G8B8)]
IMAGES += [PyImage(), PyImage(2**31 - 1, 2**31 - 1, 4, 8), PyImage(-5, -5, -1, 0), g.IImage.__new__(g.IImage)]
VALUES = [None, 0, 1, -1, 2**31, -2**31 - 1, 2**31 - 1, -2**31, 2**32 - 1, 2**64, 10**9,
          float("nan"), float("inf"), -float("inf"), 1e30, -1e30, 0.5, "", "x" * 300, "\udcff", b"\xff", "\xe9",
          g.Rect(0, 0, 1, 1), g.Rect(-2**31, -2**31, -2**31, -2**31), g.Rect(2**31 - 1, 2**31 - 1, 2**31 - 1, 2**31 - 1),
          g.Rect(5, 5, -100, -100), g.Color(float("nan"), 2, -1, float("inf")), g.ScreenPoint(-2**31, 2**31 - 1),
          g.VideoMode(0, 0, 0), g.VideoMode(2**32 - 1, 2**32 - 1, 11), g.VideoMode(64, 48, 99), g.VideoMode(64, 48, 7),
          ds.Point(float("nan"), float("inf"), -1e30), ds.Matrix(), drel.System().CreateByteSeq(), object(), [],
          PF.PXL_PAL8, f.AsciiData(255, 0, 255, 255)] + IMAGES
TYPICAL = [0, 1, 0.5, "A", b"AB", None, g.Rect(0, 0, 4, 4), g.Color(1, 1, 1, 1), g.ScreenPoint(1, 1),
           g.VideoMode(64, 48, 11), ds.Point(1, 2, 3), ds.Matrix(), f.AsciiData(65, 67, 65, 66), IMAGES[0],
           PF.PXL_A8R8G8B8, g.TargetType.TARGET_WINDOWED]
HINTS = {
    "RenderImage": [IMAGES[0], 1.0, g.Rect(0, 0, 4, 4), g.Rect(0, 0, 4, 4)],
    "CreateImageString": ["AB BA", 0, 0, 0, 0, 0],
    "CreateFontFromImage": [IMAGES[0], "x", f.AsciiData(65, 67, 65, 66)],
    "CreateRenderTarget": [g.VideoMode(64, 48, 11), 0, g.TargetType.TARGET_WINDOWED],
    "SetCursor": [0, 0, IMAGES[0]],
    "LoadCursorFile": ["/nonexistent.cur", 1],
}


def new_target():
    return gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(64, 48, PF.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)


def make_objects():
    target = new_target()
    camera = gs.CreateCamera()
    camera.target = target
    mgr = f.FontManager()
    strip = gs.CreateImage(20, 6, PF.PXL_A8R8G8B8)
    strip.Fill(g.Color(1, 1, 1, 1), g.Rect(0, 0, 3, 6))
    strip.Fill(g.Color(1, 1, 1, 1), g.Rect(4, 0, 3, 6))
    font = mgr.CreateFontFromImage(strip, "hostile", f.AsciiData(65, 67, 65, 66))
    assert font is not None
    return {
        "target": target, "camera": camera, "camera2": gs.CreateCamera(), "dev": gs.primaryVideoDev,
        "devs": gs.videoDevices, "modes": gs.primaryVideoDev.modes, "pdev": gs.primaryPrintDev,
        "ptarget": gs.primaryPrintDev.CreateRenderTarget(), "gs": gs, "fmgr": mgr, "font": font,
        "istr": mgr.CreateImageString(), "istr2": font.CreateImageString("ABAB BA", 10, 10, 0, 0, 1),
        "sprite": sp.Sprite(), "talkie": sp.TalkieSprite(), "bink": sp.BinkHandler(),
    }


OBJS = make_objects()
VALUES += list(OBJS.values())
TYPICAL += list(OBJS.values())
# Wrappers of every type whose __init__ never ran: as arguments, and called.
for mod in (g, f, sp):
    for n in dir(mod):
        t = getattr(mod, n)
        if isinstance(t, type) and issubclass(t, drel.IObject):
            u = t.__new__(t)
            VALUES.append(u)
            for name in dir(t):
                if not name.startswith("_"):
                    try:
                        a = getattr(u, name)
                        if callable(a):
                            a()
                    except Exception:
                        pass


def members(obj):
    seen = {}
    for klass in type(obj).__mro__:
        if klass.__module__ != "builtins":
            for n in vars(klass):
                if not n.startswith("_"):
                    seen.setdefault(n, None)
    return list(seen)


def call(fn, args):
    try:
        fn(*args)
        return True
    except Exception:
        return False


def arity(fn):
    try:
        fn(*([object()] * 9))
    except TypeError as e:
        m = re.match(r"expected (\d+) argument", str(e))
        if m:
            return int(m.group(1))
    except Exception:
        pass
    return None


def accepted(fn, name, n):
    """Per position, the values the method converts, or None."""
    seed = HINTS.get(name)
    if seed is None or len(seed) != n or not call(fn, seed):
        seed = None
        for _ in range(3000 if n else 1):
            args = [rnd.choice(TYPICAL) for _ in range(n)]
            if call(fn, args):
                seed = args
                break
    if seed is None:
        return None
    sets = []
    for i in range(n):
        ok = [v for v in VALUES + TYPICAL if call(fn, seed[:i] + [v] + seed[i + 1:])]
        sets.append(ok or [seed[i]])
    return sets


def frame():
    t = OBJS["target"]
    try:
        t.RenderBegin(1)
        for _ in range(3):
            t.RenderImage(rnd.choice(IMAGES), rnd.choice([1.0, 0.5, float("nan")]), rnd.choice(VALUES),
                          rnd.choice(VALUES))
        t.RenderEnd()
    except Exception:
        pass


for key, obj in list(OBJS.items()):
    for name in members(obj):
        try:
            a = getattr(obj, name)
        except Exception:
            continue
        if callable(a):
            n = arity(a)
            sets = accepted(a, name, n) if n is not None else None
            for _ in range(rounds if sets else 0):
                call(a, [rnd.choice(s) for s in sets])
        else:
            for v in VALUES + TYPICAL:
                try:
                    setattr(obj, name, v)
                except Exception:
                    pass
                try:
                    getattr(obj, name)
                except Exception:
                    pass
        if rnd.random() < 0.2:
            frame()
print("survived")
