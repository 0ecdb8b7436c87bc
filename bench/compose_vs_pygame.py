"""Frames per second of the screen render target against pygame, side by
side in one run: a 640 x 480 window on SDL's dummy driver, a background in
the display's format and N sprites of 64 x 64 (with per-pixel alpha, and an
opaque variant) moving with a fixed seed, 300 frames each. Both load the same
PNG files. pygame is measured twice: blitting the background whole and
flipping the display, and with its dirty-rectangle idiom (the background
restored under last frame's sprites, display.update of those rectangles and
the new ones).

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/compose_vs_pygame.py

Each measurement runs in a process of its own. Not a test: numbers only.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

W, H, SIDE, FRAMES, SEED = 640, 480, 64, 300, 1234
COUNTS = (10, 100, 1000)


def make_files(folder):
    """The background, an alpha sprite (a soft disc) and an opaque sprite."""
    from PIL import Image

    bg = Image.new("RGB", (W, H))
    bg.putdata([((x * 3) & 255, (y * 2) & 255, (x + y) & 255) for y in range(H) for x in range(W)])
    bg.save(os.path.join(folder, "bg.png"))
    alpha = Image.new("RGBA", (SIDE, SIDE))
    pixels = []
    for y in range(SIDE):
        for x in range(SIDE):
            d = ((x - 31.5) ** 2 + (y - 31.5) ** 2) ** 0.5
            a = 255 if d < 24 else max(0, int(255 * (32 - d) / 8)) if d < 32 else 0
            pixels.append((200, (x * 4) & 255, (y * 4) & 255, a))
    alpha.putdata(pixels)
    alpha.save(os.path.join(folder, "alpha.png"))
    alpha.convert("RGB").save(os.path.join(folder, "opaque.png"))


class Movers:
    """Sprite positions moving with a fixed seed, bouncing off the edges."""

    def __init__(self, n):
        rng = random.Random(SEED)
        self.pos = [[rng.uniform(0, W - SIDE), rng.uniform(0, H - SIDE)] for _ in range(n)]
        self.vel = [[rng.uniform(-3, 3), rng.uniform(-3, 3)] for _ in range(n)]

    def step(self):
        for p, v in zip(self.pos, self.vel):
            p[0] += v[0]
            p[1] += v[1]
            if not 0 <= p[0] <= W - SIDE:
                v[0] = -v[0]
                p[0] += 2 * v[0]
            if not 0 <= p[1] <= H - SIDE:
                v[1] = -v[1]
                p[1] += 2 * v[1]


def drel_scene(g, gs, rm, target, folder, n, kind, mark=None):
    """One frame of the scene, drawn by the render target: the whole
    background, then the sprites; composition finds what changed. `mark`,
    when given, draws last (bench/game_frame_vs_pygame.py's frame marker)."""
    def load(name, display_format):
        img = g.IImage(rm.Load(os.path.join(folder, name)))
        if not display_format:
            return img
        conv = gs.CreateImage(img.width, img.height, target.format)  # convert to the display format
        conv.Copy(img, g.Rect(0, 0, img.width, img.height), g.Rect(0, 0, img.width, img.height))
        return conv

    bg = load("bg.png", True)
    sprite = load("alpha.png", False) if kind == "alpha" else load("opaque.png", True)
    movers = Movers(n)
    rects = [g.Rect(0, 0, SIDE, SIDE) for _ in range(n)]
    whole, src = g.Rect(0, 0, W, H), g.Rect(0, 0, SIDE, SIDE)
    draw = target.RenderImage

    def frame():
        movers.step()
        target.RenderBegin(0)
        draw(bg, 1.0, whole, whole)
        for r, p in zip(rects, movers.pos):
            r.x, r.y = int(p[0]), int(p[1])
            draw(sprite, 1.0, r, src)
        if mark:
            mark()
        target.RenderEnd()
    return frame


def pygame_scene(pygame, screen, folder, n, kind, dirty, mark=None):
    """One frame of the scene drawn by pygame: the background blitted whole
    and the display flipped, or (`dirty`) pygame's dirty-rectangle idiom:
    the background restored under last frame's sprites, the sprites blitted
    and only the rectangles of both updated. `mark`, when given, draws last
    and gives the rectangles it drew."""
    bg = pygame.image.load(os.path.join(folder, "bg.png")).convert()
    if kind == "alpha":
        sprite = pygame.image.load(os.path.join(folder, "alpha.png")).convert_alpha()
    else:
        sprite = pygame.image.load(os.path.join(folder, "opaque.png")).convert()
    movers = Movers(n)
    blit = screen.blit

    def whole():
        movers.step()
        blit(bg, (0, 0))
        screen.blits([(sprite, (int(p[0]), int(p[1]))) for p in movers.pos], doreturn=False)
        if mark:
            mark()
        pygame.display.flip()

    screen.blit(bg, (0, 0))
    pygame.display.flip()
    last = []

    def partial():
        movers.step()
        for r in last:
            blit(bg, r, r)
        drawn = screen.blits([(sprite, (int(p[0]), int(p[1]))) for p in movers.pos])
        pygame.display.update(last + drawn + (mark() if mark else []))
        last[:] = drawn
    return partial if dirty else whole


def run_drel(folder, n, kind):
    import drelgraphics as g
    import drelres

    rm = drelres.ResourceManager()
    rm.verboseOutput = 0
    rm.RegisterFormatHandler(g.PngHandler())
    gs = g.GraphicsSystem()
    target = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(W, H, g.PixelFormat.PXL_X8R8G8B8), 0,
                                                   g.TargetType.TARGET_WINDOWED)
    frame = drel_scene(g, gs, rm, target, folder, n, kind)
    start = time.perf_counter()
    for _ in range(FRAMES):
        frame()
    target.cursorVisible = 0  # a synchronous request: the last frame has been presented
    return FRAMES / (time.perf_counter() - start)


def run_pygame(folder, n, kind, dirty=False):
    import pygame

    pygame.display.init()
    screen = pygame.display.set_mode((W, H))
    frame = pygame_scene(pygame, screen, folder, n, kind, dirty)
    start = time.perf_counter()
    for _ in range(FRAMES):
        frame()
    fps = FRAMES / (time.perf_counter() - start)
    pygame.quit()
    return fps


def main():
    if len(sys.argv) == 5:  # one measurement, in a process of its own
        engine, folder, n, kind = sys.argv[1:]
        if engine == "drel":
            fps = run_drel(folder, int(n), kind)
        else:
            fps = run_pygame(folder, int(n), kind, dirty=engine == "pygame-dirty")
        print(json.dumps(fps))
        return 0
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", PYGAME_HIDE_SUPPORT_PROMPT="1")
    with tempfile.TemporaryDirectory() as folder:
        make_files(folder)

        def measure(engine, n, kind):
            out = subprocess.run([sys.executable, __file__, engine, folder, str(n), kind], env=env, check=True,
                                 capture_output=True, text=True).stdout
            return json.loads(out.strip().splitlines()[-1])

        print("pygame: the background blitted whole and flip(); pygame dirty: its dirty-rectangle idiom")
        print("%6s  %-7s  %10s  %11s  %7s  %12s  %7s" % ("N", "sprites", "drel fps", "pygame fps", "ratio",
                                                        "dirty fps", "ratio"))
        for kind in ("alpha", "opaque"):
            for n in COUNTS:
                d, p, r = measure("drel", n, kind), measure("pygame", n, kind), measure("pygame-dirty", n, kind)
                print("%6d  %-7s  %10.1f  %11.1f  %6.2fx  %12.1f  %6.2fx" % (n, kind, d, p, d / p, r, d / r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
