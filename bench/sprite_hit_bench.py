#!/usr/bin/env python3
"""Pixel hit tests on 8-layer sprites: drelsprite's Intersect with a scene
point collider against pygame's mask.get_at over the same layer images (one
mask per layer, tested lowest layer first until one hits), on the same
points, side by side.

Run from a build: PYTHONPATH=build/lib/drel /usr/bin/python3 bench/sprite_hit_bench.py
Both sides load the same PNG files; both count the same hits (checked).
"""
import argparse
import os
import random
import tempfile
import time

os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ["PYGAME_HIDE_SUPPORT_PROMPT"] = "1"

import pygame
from PIL import Image, ImageDraw

import drelgraphics as g
import drelres
import drelscene as ds
import drelsprite as sp

LAYERS = 8
SIZE = 64


def make_layers(folder, rng):
    """Eight 64x64 RGBA images, each an ellipse with soft edges, at offsets."""
    specs = []
    for i in range(LAYERS):
        img = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))
        d = ImageDraw.Draw(img)
        x0, y0 = rng.randrange(0, 24), rng.randrange(0, 24)
        d.ellipse((x0, y0, x0 + rng.randrange(16, 40), y0 + rng.randrange(16, 40)), fill=(200, 50, 50, 255))
        d.rectangle((0, 0, 8, 8), fill=(0, 0, 0, 90))  # half transparent: below the threshold
        name = os.path.join(folder, "layer%d.png" % i)
        img.save(name)
        specs.append((name, rng.randrange(0, 64), rng.randrange(0, 64)))
    return specs


def drel_sprite(folder, specs):
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    rm.RegisterFormatHandler(g.AnimHandler())
    layers = "".join("<layer><name value='l%d'/><offset x='%d' y='%d'/><resource filename='%s'/></layer>"
                     % (i, ox, oy, name) for i, (name, ox, oy) in enumerate(specs))
    path = os.path.join(folder, "eight.anim")
    with open(path, "w") as f:
        f.write("<anim><frame>" + layers + "</frame></anim>")
    s = sp.Sprite()
    s.anim = g.IImageAnim(rm.Load(path))
    return s


class Count(ds.IColliderEvent):
    def __init__(self):
        ds.IColliderEvent.__init__(self)
        self.n = 0

    def Collide(self, collider, element):
        self.n += 1


def best(fn, repeat):
    t = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--points", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = random.Random(7)
    pygame.init()
    with tempfile.TemporaryDirectory() as folder:
        specs = make_layers(folder, rng)
        sprite = drel_sprite(folder, specs)
        masks = []
        for name, ox, oy in specs:
            surf = pygame.image.load(name)
            masks.append((pygame.mask.from_surface(surf, 127), ox, oy, surf.get_width(), surf.get_height()))

    # Whole pixel positions: both sides then read the same pixel.
    points = [(rng.randrange(-8, 136), rng.randrange(-8, 136)) for _ in range(args.points)]
    scene = ds.SceneManager().CreateScene()
    count = Count()
    colliders = []
    for x, y in points:
        c = scene.CreatePointCollider(x, y, 0)
        c.threshold = 0.5  # alpha above 127, as the masks
        c.collideCallback = count
        colliders.append(c)

    intersect = sprite.Intersect

    def drel_run():
        for c in colliders:
            intersect(c)

    def pygame_run():
        hits = 0
        for x, y in points:
            for m, ox, oy, w, h in masks:
                lx, ly = x - ox, y - oy
                if 0 <= lx < w and 0 <= ly < h and m.get_at((lx, ly)):
                    hits += 1
                    break
        return hits

    # The same answers on both sides.
    count.n = 0
    drel_run()
    drel_hits = count.n
    pg_hits = pygame_run()
    assert drel_hits == pg_hits, (drel_hits, pg_hits)

    t_drel = best(drel_run, args.repeat)
    t_pg = best(pygame_run, args.repeat)
    n = args.points
    print("hit tests on %d-layer sprites, %d points (%d hits), best of %d" % (LAYERS, n, pg_hits, args.repeat))
    print("| side | ns per test | tests per second |")
    print("| --- | --- | --- |")
    print("| drelsprite Intersect | %.0f | %.0f |" % (t_drel / n * 1e9, n / t_drel))
    print("| pygame mask.get_at (8 masks) | %.0f | %.0f |" % (t_pg / n * 1e9, n / t_pg))
    print("speed: %.2fx pygame" % (t_pg / t_drel))


if __name__ == "__main__":
    main()
