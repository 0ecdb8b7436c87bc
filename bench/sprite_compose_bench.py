#!/usr/bin/env python3
"""1,000 animated sprites per frame on a 640x480 headless screen: drelsprite
sprites (Seek through one parent element, Render of each sprite, composed
by the screen render target) against pygame's sprite.Group (each sprite's
update swaps its frame image, then the group is drawn and the display
flipped), side by side in one run, SDL's dummy video driver on both sides.

Run from a build: PYTHONPATH=build/lib/drel /usr/bin/python3 bench/sprite_compose_bench.py
Both sides load the same PNG files: 4 frames of 32x32 with per-pixel alpha,
at 10 frames per second, sprites at the same places (fixed seed).
"""
import argparse
import os
import random
import tempfile
import time

os.environ["SDL_VIDEODRIVER"] = "dummy"
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
os.environ["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"

import pygame
from PIL import Image, ImageDraw

import drelgraphics as g
import drelres
import drelscene as ds
import drelsprite as sp

W, H = 640, 480
FRAMES = 4
FPS = 10.0
DT = 1.0 / 60.0


def make_frames(folder):
    names = []
    for i in range(FRAMES):
        img = Image.new("RGBA", (32, 32), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        d.ellipse((2 + i * 2, 2, 30 - i * 2, 30), fill=(60 * i, 200, 255 - 50 * i, 160 + 30 * i))
        name = os.path.join(folder, "f%d.png" % i)
        img.save(name)
        names.append(name)
    return names


def drel_side(folder, names, places, frames):
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    rm.RegisterFormatHandler(g.AnimHandler())
    body = "".join("<frame><layer><name value='body'/><resource filename='%s'/></layer></frame>" % n for n in names)
    path = os.path.join(folder, "spin.anim")
    with open(path, "w") as f:
        f.write("<anim>" + body + "</anim>")
    anim = g.IImageAnim(rm.Load(path))
    anim.framesPerSecond = FPS
    gs = g.GraphicsSystem()
    target = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(W, H, g.PixelFormat.PXL_X8R8G8B8), 0,
                                                   g.TargetType.TARGET_WINDOWED)
    cam = gs.CreateCamera()
    cam.target = target
    root = sp.Sprite()
    sprites = []
    for i, (x, y) in enumerate(places):
        s = sp.Sprite()
        s.anim = anim
        s.loopCount = 0
        s.position = ds.Point(x, y, 0)
        s.currentFrame = i % FRAMES
        root.AddChild(s)
        sprites.append(s)
    root.Run(None)
    render = [s.Render for s in sprites]
    clear = g.ClearFlags.CLEAR_BACK

    t0 = time.perf_counter()
    for _ in range(frames):
        target.RenderBegin(clear)
        root.Seek(DT)
        for r in render:
            r(cam)
        target.RenderEnd()
    return time.perf_counter() - t0


class Spinner(pygame.sprite.Sprite):
    def __init__(self, images, x, y, start):
        super().__init__()
        self.images = images
        self.t = start / FPS
        self.image = images[start]
        self.rect = self.image.get_rect(topleft=(x, y))

    def update(self, dt):
        self.t += dt
        self.image = self.images[int(self.t * FPS) % FRAMES]


def pygame_side(names, places, frames):
    pygame.display.init()
    screen = pygame.display.set_mode((W, H))
    images = [pygame.image.load(n).convert_alpha() for n in names]
    group = pygame.sprite.Group(Spinner(images, x, y, i % FRAMES) for i, (x, y) in enumerate(places))
    t0 = time.perf_counter()
    for _ in range(frames):
        screen.fill((0, 0, 0))
        group.update(DT)
        group.draw(screen)
        pygame.display.flip()
    t = time.perf_counter() - t0
    pygame.display.quit()
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sprites", type=int, default=1000)
    ap.add_argument("--frames", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = random.Random(11)
    places = [(rng.randrange(0, W - 32), rng.randrange(0, H - 32)) for _ in range(args.sprites)]
    with tempfile.TemporaryDirectory() as folder:
        names = make_frames(folder)
        t_drel = min(drel_side(folder, names, places, args.frames) for _ in range(args.repeat))
        t_pg = min(pygame_side(names, places, args.frames) for _ in range(args.repeat))
    print("%d animated 32x32 sprites with per-pixel alpha on a 640x480 headless screen, %d frames, best of %d"
          % (args.sprites, args.frames, args.repeat))
    print("| side | ms per frame | frames per second |")
    print("| --- | --- | --- |")
    print("| drelsprite Seek + Render, composed by the render target | %.2f | %.1f |"
          % (t_drel / args.frames * 1e3, args.frames / t_drel))
    print("| pygame sprite.Group update + draw + flip | %.2f | %.1f |"
          % (t_pg / args.frames * 1e3, args.frames / t_pg))
    print("speed: %.2fx pygame" % (t_pg / t_drel))


if __name__ == "__main__":
    main()
