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

Rows: the whole frame; tiles alone; sprites alone and the HUD alone on a
cleared frame; an empty cleared frame (RenderBegin(CLEAR_BACK) + RenderEnd
against fill + flip); and the composition bench's rows (bench/
compose_vs_pygame.py: a background and N moving 64 x 64 sprites) against
pygame's dirty-rectangle idiom.

Each side runs in a worker process of its own that builds every scene
once; the rows are measured alternately, a pair at a time, and the table
gives each row's median over the pairs. Not a test: numbers only.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/game_frame_vs_pygame.py [--pairs 5]
"""
import argparse
import importlib.util
import json
import os
import random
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

def drel_scenes(folder):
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

    def frame(parts, flags):
        def run():
            world.step()
            target.RenderBegin(flags)
            for p in parts:
                p()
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
        scenes[key] = cvp.drel_scene(g, gs, rm, target, folder, n, kind)

    def finish():
        target.cursorVisible = 0  # a synchronous request: the last frame has been presented
    return scenes, finish


# ---- pygame's side ----

def pygame_scenes(folder):
    import pygame

    pygame.display.init()
    pygame.font.init()
    screen = pygame.display.set_mode((W, H))
    world = World()
    blit, blits, flip = screen.blit, screen.blits, pygame.display.flip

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
        for k, text in enumerate(world.texts()):
            blit(font.render(text, False, white), (8, 8 + 20 * k))

    black = (0, 0, 0)

    def frame(parts, clear):
        def run():
            world.step()
            if clear:
                screen.fill(black)
            for p in parts:
                p()
            flip()
        return run

    scenes = {
        "frame": frame((draw_tiles, draw_sprites, draw_hud), False),
        "tiles": frame((draw_tiles,), False),
        "sprites": frame((draw_sprites,), True),
        "hud": frame((draw_hud,), True),
        "empty": frame((), True),
    }
    for key, (n, kind) in COMPOSE.items():
        scenes[key] = cvp.pygame_scene(pygame, screen, folder, n, kind, dirty=True)
    return scenes, lambda: None


def worker(engine, folder):
    """Reads "row frames" lines, answers each with the frames per second."""
    scenes, finish = (drel_scenes if engine == "drel" else pygame_scenes)(folder)
    print("ready", flush=True)
    for line in sys.stdin:
        row, frames = line.split()
        run = scenes[row]
        for _ in range(max(5, int(frames) // 20)):  # warm up, and let the previous row's frame go
            run()
        finish()
        start = time.perf_counter()
        for _ in range(int(frames)):
            run()
        finish()
        print(json.dumps(int(frames) / (time.perf_counter() - start)), flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3])
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--rows", default=",".join(r[0] for r in ROWS))
    args = ap.parse_args()
    wanted = args.rows.split(",")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", PYGAME_HIDE_SUPPORT_PROMPT="1")
    with tempfile.TemporaryDirectory() as folder:
        make_files(folder)
        workers = {}
        for engine in ("drel", "pygame"):
            p = subprocess.Popen([sys.executable, __file__, "--worker", engine, folder], env=env,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            while p.stdout.readline().strip() != "ready":
                if p.poll() is not None:
                    raise RuntimeError(engine + " worker failed")
            workers[engine] = p

        def measure(engine, row, frames):
            p = workers[engine]
            p.stdin.write("%s %d\n" % (row, frames))
            p.stdin.flush()
            return json.loads(p.stdout.readline())

        fps = {(r, e): [] for r, _, _ in ROWS for e in workers}
        for pair in range(args.pairs):
            order = ("drel", "pygame") if pair % 2 == 0 else ("pygame", "drel")
            for row, _, frames in ROWS:
                if row not in wanted:
                    continue
                for engine in order:
                    fps[(row, engine)].append(measure(engine, row, frames))
        for p in workers.values():
            p.stdin.close()
            p.wait()

    print("640x480 headless, display format; frames per second, median of %d alternating pairs" % args.pairs)
    print("%-36s %10s %10s %7s %7s  %s" % ("row", "drel", "pygame", "ratio", "target", "met"))
    for row, label, _ in ROWS:
        if row not in wanted:
            continue
        d, p = statistics.median(fps[(row, "drel")]), statistics.median(fps[(row, "pygame")])
        goal = 2.0 if row == "frame" else 1.0 if row == "empty" else 1.5
        print("%-36s %10.1f %10.1f %6.2fx %6.1fx  %s" % (label, d, p, d / p, goal, "yes" if d / p >= goal else "no"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
