#!/usr/bin/env python3
"""A game's frame on a 640 x 480 headless screen in the display's format,
drawn by the screen render target and by pygame, side by side in one run:

* a map of 32 x 32 opaque tiles scrolling diagonally, 21 x 16 of them
  visible, 16 different tiles from PNG files (ours converted to the display
  format, pygame's with convert());
* 200 animated 48 x 48 sprites with per-pixel alpha, 8 frames each (ours
  from a run-length animation file, Seek + Render; pygame's a sprite.Group
  of convert_alpha()ed frames, update + draw);
* a HUD of 3 lines of about 30 characters that change every frame (ours
  image strings of a bitmap font; pygame's font.render of its default
  font, without antialiasing, its fastest);
* then RenderEnd, against pygame's display.flip().

Rows: the whole frame; tiles alone; sprites alone on a cleared frame; the
HUD alone on a cleared frame and an empty cleared frame, where pygame does
the same part of the work with its dirty-rectangle idiom (the HUD's last
rectangles filled, the texts blitted and display.update of both; an empty
display.update); and the composition bench's rows (bench/
compose_vs_pygame.py: a background and N moving 64 x 64 sprites) against
pygame's dirty-rectangle idiom.

Each side runs in a worker process of its own that builds every scene
once; the rows are measured alternately, a pair at a time, and the table
gives each row's median over the pairs. Not a test: numbers only.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/game_frame_vs_pygame.py [--pairs 5]

With --xvfb the frames go to real windows, each side in an X server of its
own (Xvfb, 24-bit), uncapped, and the table counts what reaches the window
too: every frame ends with a marker at the top right (two 8 x 16 halves in
colours that name the frame), and a process per server reads it from the X
server over and over (XGetImage of one row of it). A reading shows a whole
frame when its halves agree; the frames shown per second are the distinct
whole frames seen while a row was measured, and "bad" is the share of
readings without a whole frame (a cleared or half-built one). pygame runs
twice: presenting through X shared memory (SDL_FRAMEBUFFER_ACCELERATION=0,
as the screen render target does) and with SDL's default present. A reading
sees one frame at most: where a side renders more frames a second than its
reader reads (about 10,000), its shown figure is a lower bound that the
reads per second, given last, bound.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/game_frame_vs_pygame.py --xvfb [--pairs 5]
"""
import argparse
import ctypes
import importlib.util
import json
import os
import random
import select
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import compose_vs_pygame as cvp  # noqa: E402

W, H = 640, 480
TILE, MAP_W, MAP_H, TILES = 32, 48, 40, 16
VIS_W, VIS_H = 21, 16
SPR, SPRITES, SPR_FRAMES, SPR_FPS = 48, 200, 8, 12.0
DT = 1.0 / 60.0
SEED = 28
HUD_LINES = ("SCORE %08d  LIVES 3  LEVEL 07", "TIME %06.2f  COINS %04d  GEMS 12", "X %05d  Y %05d  SPEED %03d")
ROWS = [  # name, label, frames a measurement
    ("frame", "whole frame", 150),
    ("tiles", "tiles alone", 300),
    ("sprites", "sprites alone (cleared)", 200),
    ("hud", "HUD alone (cleared)", 600),
    ("empty", "empty cleared frame", 1500),
    ("c10a", "compose N=10 alpha vs dirty-rect", 1000),
    ("c100a", "compose N=100 alpha vs dirty-rect", 300),
    ("c10o", "compose N=10 opaque vs dirty-rect", 2000),
    ("c100o", "compose N=100 opaque vs dirty-rect", 600),
]
COMPOSE = {"c10a": (10, "alpha"), "c100a": (100, "alpha"), "c10o": (10, "opaque"), "c100o": (100, "opaque")}
MARK = 8  # the frame marker: two halves of MARK x 2 * MARK at the top right, drawn last
MARK_AT = ((W - 2 * MARK, 0), (W - MARK, 0))


# Headless, the least ratio to pygame that each of these rows keeps.
GOALS = {"frame": 1.4, "tiles": 1.0, "sprites": 2.1}


def marker_colours(k):
    """The colours (0xRRGGBB) of frame k's marker halves: never black, the
    second a function of the first."""
    a = k % 0xFFFFFF + 1
    return a, (a * 7919 + 0x5A5A5A) & 0xFFFFFF


def rgb(v):
    return ((v >> 16) & 255, (v >> 8) & 255, v & 255)


def make_files(folder):
    from PIL import Image, ImageDraw

    rng = random.Random(SEED)
    for t in range(TILES):
        img = Image.new("RGB", (TILE, TILE), (rng.randrange(256), rng.randrange(256), rng.randrange(256)))
        d = ImageDraw.Draw(img)
        for _ in range(6):
            x, y = rng.randrange(TILE), rng.randrange(TILE)
            d.rectangle((x, y, x + rng.randrange(4, 12), y + rng.randrange(4, 12)),
                        fill=(rng.randrange(256), rng.randrange(256), rng.randrange(256)))
        img.save(os.path.join(folder, "tile%d.png" % t))
    for f in range(SPR_FRAMES):
        img = Image.new("RGBA", (SPR, SPR))
        px = []
        r0 = 14 + 2 * (f % 4)
        for y in range(SPR):
            for x in range(SPR):
                d = ((x - 23.5) ** 2 + (y - 23.5) ** 2) ** 0.5
                a = 255 if d < r0 else max(0, int(255 * (r0 + 6 - d) / 6)) if d < r0 + 6 else 0
                px.append(((30 * f + x * 3) & 255, (y * 5) & 255, 200 - 20 * f, a))
        img.putdata(px)
        img.save(os.path.join(folder, "spr%d.png" % f))
    cvp.make_files(folder)


class World:
    """What both sides draw: the map, the sprites' places and the HUD texts."""

    def __init__(self):
        rng = random.Random(SEED)
        self.map = [[rng.randrange(TILES) for _ in range(MAP_W)] for _ in range(MAP_H)]
        self.places = [(rng.randrange(0, W - SPR), rng.randrange(0, H - SPR)) for _ in range(SPRITES)]
        self.tick = 0

    def step(self):
        self.tick += 1

    def view(self):
        """The first visible tile and the pixel offset into it."""
        sx, sy = self.tick * 2, self.tick
        return (sx // TILE, sy // TILE, sx % TILE, sy % TILE)

    def texts(self):
        t = self.tick
        return (HUD_LINES[0] % (t * 10), HUD_LINES[1] % (t / 60.0, t % 9999), HUD_LINES[2] % (t * 2, t, t % 300))


# ---- our side ----

def drel_scenes(folder, marked=False):
    spec = importlib.util.spec_from_file_location("demo", os.path.join(HERE, "..", "examples", "demo.py"))
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)  # its scene helpers: animations, fonts, image strings
    import drelgraphics as g
    import drelres
    import drelscene as ds
    import drelsprite as sp

    rm = drelres.ResourceManager()
    rm.verboseOutput = 0
    for handler in (g.PngHandler(), g.AnimHandler(), g.RleHandler()):
        rm.RegisterFormatHandler(handler)
    gs = g.GraphicsSystem()
    target = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(W, H, g.PixelFormat.PXL_X8R8G8B8), 0,
                                                   g.TargetType.TARGET_WINDOWED)
    cam = gs.CreateCamera()
    cam.target = target
    world = World()
    work = tempfile.mkdtemp(dir=folder)

    tiles = []
    for t in range(TILES):
        img = g.IImage(rm.Load(os.path.join(folder, "tile%d.png" % t)))
        conv = gs.CreateImage(TILE, TILE, target.format)  # in the display's format
        conv.Copy(img, g.Rect(0, 0, TILE, TILE), g.Rect(0, 0, TILE, TILE))
        tiles.append(conv)
    grid = [[g.Rect(0, 0, TILE, TILE) for _ in range(VIS_W)] for _ in range(VIS_H)]
    whole = g.Rect(0, 0, TILE, TILE)
    draw = target.RenderImage

    def draw_tiles():
        tx, ty, ox, oy = world.view()
        for j, rects in enumerate(grid):
            row = world.map[(ty + j) % MAP_H]
            y = j * TILE - oy
            for i, r in enumerate(rects):
                r.x, r.y = i * TILE - ox, y
                draw(tiles[row[(tx + i) % MAP_W]], 1.0, r, whole)

    frames = [g.IImage(rm.Load(os.path.join(folder, "spr%d.png" % f))) for f in range(SPR_FRAMES)]
    anim = g.IImageAnim(rm.Load(demo.make_animation(rm, work, "spin", frames, (SPR // 2, SPR // 2), SPR_FPS,
                                                    "rle")))
    root = sp.Sprite()
    sprites = []
    for i, (x, y) in enumerate(world.places):
        s = sp.Sprite()
        s.anim = anim
        s.loopCount = 0
        s.position = ds.Point(x + SPR // 2, y + SPR // 2, 0)
        s.currentFrame = i % SPR_FRAMES
        root.AddChild(s)
        sprites.append(s)
    root.Run(None)
    renders = [s.Render for s in sprites]

    def draw_sprites():
        root.Seek(DT)
        for r in renders:
            r(cam)

    font = demo.make_font(rm, gs, work, "hud", 2, (1, 1, 1, 1))
    hud = [demo.image_string(font, 8, 8 + 20 * k) for k in range(3)]

    def draw_hud():
        for s, text in zip(hud, world.texts()):
            s.SetText(text)
            s.Render(cam)

    clear = g.ClearFlags.CLEAR_BACK
    counter = [0]
    mark = None
    if marked:
        halves = [gs.CreateImage(MARK, 2 * MARK, target.format) for _ in MARK_AT]
        spots = [g.Rect(x, y, MARK, 2 * MARK) for x, y in MARK_AT]
        inside = g.Rect(0, 0, MARK, 2 * MARK)

        def mark():
            counter[0] += 1
            for img, spot, v in zip(halves, spots, marker_colours(counter[0])):
                r, gr, b = rgb(v)
                img.Fill(g.Color(r / 255.0, gr / 255.0, b / 255.0, 1.0), inside)
                draw(img, 1.0, spot, inside)

    def frame(parts, flags):
        def run():
            world.step()
            target.RenderBegin(flags)
            for p in parts:
                p()
            if mark:
                mark()
            target.RenderEnd()
        return run

    scenes = {
        "frame": frame((draw_tiles, draw_sprites, draw_hud), 0),
        "tiles": frame((draw_tiles,), 0),
        "sprites": frame((draw_sprites,), clear),
        "hud": frame((draw_hud,), clear),
        "empty": frame((), clear),
    }
    for key, (n, kind) in COMPOSE.items():
        scenes[key] = cvp.drel_scene(g, gs, rm, target, folder, n, kind, mark)

    def finish():
        target.cursorVisible = 0  # a synchronous request: the last frame has been presented
    return scenes, finish, counter


# ---- pygame's side ----

def pygame_scenes(folder, marked=False):
    import pygame

    pygame.display.init()
    pygame.font.init()
    screen = pygame.display.set_mode((W, H))
    world = World()
    blit, blits, flip, update = screen.blit, screen.blits, pygame.display.flip, pygame.display.update

    tiles = [pygame.image.load(os.path.join(folder, "tile%d.png" % t)).convert() for t in range(TILES)]

    def draw_tiles():
        tx, ty, ox, oy = world.view()
        wmap = world.map
        blits([(tiles[wmap[(ty + j) % MAP_H][(tx + i) % MAP_W]], (i * TILE - ox, j * TILE - oy))
               for j in range(VIS_H) for i in range(VIS_W)], doreturn=False)

    images = [pygame.image.load(os.path.join(folder, "spr%d.png" % f)).convert_alpha() for f in range(SPR_FRAMES)]

    class Spin(pygame.sprite.Sprite):
        def __init__(self, x, y, start):
            super().__init__()
            self.t = start / SPR_FPS
            self.image = images[start]
            self.rect = self.image.get_rect(topleft=(x, y))

        def update(self, dt):
            self.t += dt
            self.image = images[int(self.t * SPR_FPS) % SPR_FRAMES]

    group = pygame.sprite.Group(Spin(x, y, i % SPR_FRAMES) for i, (x, y) in enumerate(world.places))

    def draw_sprites():
        group.update(DT)
        group.draw(screen)

    font = pygame.font.Font(None, 20)
    white = (255, 255, 255)

    def draw_hud():
        return [blit(font.render(text, False, white), (8, 8 + 20 * k)) for k, text in enumerate(world.texts())]

    black = (0, 0, 0)
    counter = [0]
    spots = [pygame.Rect(x, y, MARK, 2 * MARK) for x, y in MARK_AT]

    def mark():
        """Draws the marker (marked runs) and gives what it drew."""
        if not marked:
            return []
        counter[0] += 1
        for spot, v in zip(spots, marker_colours(counter[0])):
            screen.fill(rgb(v), spot)
        return spots

    def frame(parts, clear):
        def run():
            world.step()
            if clear:
                screen.fill(black)
            for p in parts:
                p()
            mark()
            flip()
        return run

    # The HUD alone and the empty frame do only a part of a frame's work:
    # pygame's dirty-rectangle form does that part too.
    last = []

    def hud_dirty():
        world.step()
        for r in last:
            screen.fill(black, r)
        drawn = draw_hud()
        update(last + drawn + mark())
        last[:] = drawn

    def empty_dirty():
        world.step()
        update(mark())

    scenes = {
        "frame": frame((draw_tiles, draw_sprites, draw_hud), False),
        "tiles": frame((draw_tiles,), False),
        "sprites": frame((draw_sprites,), True),
        "hud": hud_dirty,
        "empty": empty_dirty,
    }
    for key, (n, kind) in COMPOSE.items():
        scenes[key] = cvp.pygame_scene(pygame, screen, folder, n, kind, dirty=True, mark=mark if marked else None)
    return scenes, lambda: None, counter


def worker(engine, folder, marked):
    """Reads "row frames" lines, answers each with the frames per second and,
    with markers, the numbers of the first and last frame measured."""
    scenes, finish, counter = (drel_scenes if engine == "drel" else pygame_scenes)(folder, marked)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[0] == "paced":  # paced ROW HZ FRAMES: when each frame's RenderEnd or flip returned
            run, hz, frames = scenes[words[1]], float(words[2]), int(words[3])
            run()
            finish()
            first, ends = counter[0] + 1, []
            start = time.monotonic()
            for i in range(frames):
                time.sleep(max(0.0, start + i / hz - time.monotonic()))
                run()
                ends.append(time.monotonic_ns())
            finish()
            print(json.dumps({"first": first, "last": counter[0], "ends": ends}), flush=True)
            continue
        row, frames = words
        run = scenes[row]
        for _ in range(max(5, int(frames) // 20)):  # warm up, and let the previous row's frame go
            run()
        finish()
        first = counter[0] + 1
        start = time.perf_counter()
        for _ in range(int(frames)):
            run()
        finish()
        seconds = time.perf_counter() - start
        print(json.dumps({"fps": int(frames) / seconds, "first": first, "last": counter[0], "seconds": seconds}),
              flush=True)


# ---- the real-window mode: X servers and the marker watchers ----

def start_xvfb():
    """An Xvfb of its own on a free display; gives (process, display name)."""
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-noreset", "-nolisten", "tcp"],
                         pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(r)
    return p, ":" + number.decode().strip()


def watcher(display):
    """Reads the marker of the only W x H window of `display` over and over
    between "start" and "stop FIRST LAST" lines; answers each stop with the
    distinct whole frames FIRST..LAST seen, the readings and the readings
    without a whole frame after the first with one."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong)] + \
        [ctypes.POINTER(ctypes.c_int)] * 2 + [ctypes.POINTER(ctypes.c_uint)] * 4
    x.XGetImage.restype = ctypes.c_void_p
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                            ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XGetPixel.restype = ctypes.c_ulong
    x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x.XDestroyImage.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    handler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
    ignore = handler_type(lambda d, e: 0)  # a window not yet viewable reads as nothing
    x.XSetErrorHandler(ignore)
    dpy = x.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open " + display)

    def find_window():
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.XQueryTree(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(parent),
                     ctypes.byref(children), ctypes.byref(n))
        found = 0
        for i in range(n.value):
            g = [ctypes.c_int(), ctypes.c_int(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()]
            x.XGetGeometry(dpy, children[i], ctypes.byref(root), *[ctypes.byref(v) for v in g])
            if g[2].value == W and g[3].value == H:
                found = children[i]
        if children:
            x.XFree(children)
        return found

    xs = [mx + MARK // 2 for mx, _ in MARK_AT]
    left = MARK_AT[0][0]

    def read(window):
        img = x.XGetImage(dpy, window, left, 0, 2 * MARK, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            return None
        a, b = (x.XGetPixel(img, px - left, 0) & 0xFFFFFF for px in xs)
        x.XDestroyImage(img)
        return a, b

    window = 0
    print("ready", flush=True)
    for line in sys.stdin:
        if line.strip() != "start":
            continue
        while not window:
            window = find_window()
        seen, readings, bad = {}, 0, 0  # whole frames seen: when first
        began = time.perf_counter()
        stop = None
        while stop is None:
            for _ in range(16):
                got = read(window)
                readings += 1
                if got and marker_colours(got[0] - 1)[1] == got[1]:
                    seen.setdefault(got[0], time.monotonic_ns())
                elif seen:  # before, the window may not show a frame yet
                    bad += 1
            if select.select([sys.stdin], [], [], 0)[0]:
                stop = sys.stdin.readline().split()
        first, last = marker_colours(int(stop[1]))[0], marker_colours(int(stop[2]))[0]
        shown = sum(1 for v in seen if first <= v <= last) if first <= last else len(seen)
        answer = {"shown": shown, "readings": readings, "bad": bad, "seconds": time.perf_counter() - began}
        if stop[0] == "stop-times":  # when each of the frames FIRST..LAST was first seen (null: never)
            answer["seen"] = [seen.get(marker_colours(k)[0]) for k in range(int(stop[1]), int(stop[2]) + 1)]
        print(json.dumps(answer), flush=True)


SIDES = {  # side: (engine, extra environment)
    "drel": ("drel", {}),
    "pygame": ("pygame", {}),
    "pygame-shm": ("pygame", {"SDL_FRAMEBUFFER_ACCELERATION": "0"}),
}


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], sys.argv[4] == "marked")
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "--watcher":
        watcher(sys.argv[2])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--rows", default=",".join(r[0] for r in ROWS))
    ap.add_argument("--xvfb", action="store_true", help="real windows in Xvfb; count the frames shown")
    ap.add_argument("--paced", default="", help="with --xvfb: also the whole frame paced at these rates (Hz, "
                    "comma-separated), every frame's delay from RenderEnd or flip to the window")
    args = ap.parse_args()
    wanted = args.rows.split(",")
    rows = [r for r in ROWS if r[0] in wanted]
    sides = ("drel", "pygame-shm", "pygame") if args.xvfb else ("drel", "pygame")
    base_env = dict(os.environ, SDL_AUDIODRIVER="dummy", PYGAME_HIDE_SUPPORT_PROMPT="1")
    servers, procs = [], []
    with tempfile.TemporaryDirectory() as folder:
        make_files(folder)
        workers, watchers = {}, {}

        def spawn(cmd, env):
            p = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            procs.append(p)
            while p.stdout.readline().strip() != "ready":
                if p.poll() is not None:
                    raise RuntimeError(" ".join(cmd) + " failed")
            return p

        try:
            for side in sides:
                engine, extra = SIDES[side]
                env = dict(base_env, **extra)
                if args.xvfb:
                    server, display = start_xvfb()
                    servers.append(server)
                    env.update(SDL_VIDEODRIVER="x11", DISPLAY=display)
                    watchers[side] = spawn([sys.executable, __file__, "--watcher", display], env)
                else:
                    env["SDL_VIDEODRIVER"] = "dummy"
                workers[side] = spawn([sys.executable, __file__, "--worker", engine, folder,
                                       "marked" if args.xvfb else "plain"], env)

            def ask(p, line):
                p.stdin.write(line + "\n")
                p.stdin.flush()
                return json.loads(p.stdout.readline())

            def measure(side, row, frames):
                w = watchers.get(side)
                if w:
                    w.stdin.write("start\n")
                    w.stdin.flush()
                got = ask(workers[side], "%s %d" % (row, frames))
                if w:
                    seen = ask(w, "stop %d %d" % (got["first"], got["last"]))
                    got["shown"] = seen["shown"] / got["seconds"]
                    got["bad"] = seen["bad"] / max(seen["readings"], 1)
                    got["reads"] = seen["readings"] / seen["seconds"]
                return got

            results = {(r[0], s): [] for r in rows for s in sides}
            for pair in range(args.pairs):
                order = sides[pair % len(sides):] + sides[:pair % len(sides)]
                for row, _, frames in rows:
                    for side in order:
                        results[(row, side)].append(measure(side, row, frames))

            def paced(side, hz, frames):
                w = watchers[side]
                w.stdin.write("start\n")
                w.stdin.flush()
                got = ask(workers[side], "paced frame %s %d" % (hz, frames))
                seen = ask(w, "stop-times %d %d" % (got["first"], got["last"]))["seen"]
                delays = [(t - e) / 1e6 for t, e in zip(seen, got["ends"]) if t is not None]
                return len(delays) / frames, delays

            pacing = {}
            if args.xvfb:
                for hz in [h for h in args.paced.split(",") if h]:
                    for side in sides:
                        pacing[(hz, side)] = paced(side, hz, int(2 * float(hz)))
        finally:
            for p in procs:
                if p.stdin:
                    p.stdin.close()
            for p in procs:
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
            for s in servers:
                s.terminate()
                s.wait()

    def median(row, side, key):
        return statistics.median(m[key] for m in results[(row, side)])

    if not args.xvfb:
        print("640x480 headless, display format; frames per second, median of %d alternating pairs" % args.pairs)
        print("%-36s %10s %10s %7s %7s  %s" % ("row", "drel", "pygame", "ratio", "target", "met"))
        for row, label, _ in rows:
            d, p = median(row, "drel", "fps"), median(row, "pygame", "fps")
            goal = GOALS.get(row)
            if goal:
                print("%-36s %10.1f %10.1f %6.2fx %6.1fx  %s" % (label, d, p, d / p, goal,
                                                                 "yes" if d / p >= goal else "no"))
            else:
                print("%-36s %10.1f %10.1f %6.2fx %7s  %s" % (label, d, p, d / p, "-", "-"))
        return 0
    print("640x480 windows in Xvfb (24-bit), uncapped; frames per second rendered / whole frames shown, "
          "median of %d alternating rounds; bad: readings of the window without a whole frame" % args.pairs)
    print("%-36s %17s %17s %17s %8s %8s %15s" % ("row", "drel", "pygame shm", "pygame default", "shown/",
                                                 "shown/", "bad"))
    print("%-36s %17s %17s %17s %8s %8s %15s" % ("", "rendered  shown", "rendered  shown", "rendered  shown",
                                                 "shm", "default", "drel/shm/def"))
    for row, label, _ in rows:
        cells = [(median(row, s, "fps"), median(row, s, "shown")) for s in sides]
        bad = [max(m["bad"] for m in results[(row, s)]) for s in sides]
        print("%-36s " % label + " ".join("%8.1f %8.1f" % c for c in cells) +
              " %7.2fx %7.2fx " % (cells[0][1] / max(cells[1][1], 1e-9), cells[0][1] / max(cells[2][1], 1e-9)) +
              "/".join("%.1f%%" % (100 * b) for b in bad) +
              "  reads/s " + "/".join("%.0f" % median(row, s, "reads") for s in sides))
    if pacing:
        print("\nThe whole frame paced, 2 s each: share of frames seen in the window, and their delay from the "
              "return of RenderEnd or flip to the first reading that showed them (ms)")
        print("%-8s %-16s %8s %12s %12s" % ("rate", "side", "shown", "median ms", "90% ms"))
        for (hz, side), (share, delays) in pacing.items():
            delays.sort()
            med = statistics.median(delays) if delays else float("nan")
            p90 = delays[int(0.9 * (len(delays) - 1))] if delays else float("nan")
            print("%-8s %-16s %7.1f%% %12.2f %12.2f" % (hz + " Hz", side, 100 * share, med, p90))
    return 0


if __name__ == "__main__":
    sys.exit(main())
