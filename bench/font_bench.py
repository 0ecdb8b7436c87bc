#!/usr/bin/env python3
"""Text rendering in one run: drelfont against SDL2 blitting the same glyph
rectangles from the same atlas (build/bin/font_bench, native), and drelfont
called from Python against pygame rendering the same texts with its default
font: 1,000-character paragraphs wrapped into a 400x300 box and 32-character
strings. Texts per second; ratios above 1.0 mean drelfont is faster.

Run from a build:
    PYTHONPATH=build/lib/drel SDL_VIDEODRIVER=dummy /usr/bin/python3 bench/font_bench.py

pygame's default font is a scalable outline font drawn antialiased; its
figures are reported for orientation, not as equal work.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")

import drelfont  # noqa: E402
import drelgraphics  # noqa: E402

BOX_W, BOX_H, HEIGHT = 400, 300, 14
FIRST, END = 0x20, 0x7F


def native(binary, min_time):
    """The native figures, and the texts the native program used."""
    with tempfile.TemporaryDirectory() as tmp:
        texts_path = os.path.join(tmp, "texts")
        out = os.path.join(tmp, "out.json")
        env = dict(os.environ, FONT_BENCH_TEXTS=texts_path, FONT_BENCH_MIN_TIME=str(min_time))
        subprocess.run([binary, "--benchmark_out=" + out, "--benchmark_out_format=json"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        with open(out) as f:
            results = json.load(f)["benchmarks"]
        paragraphs, strings = [], []
        with open(texts_path) as f:
            for line in f:
                kind, text = line.rstrip("\n").split(" ", 1)
                (paragraphs if kind == "P" else strings).append(text)
    rates = {}
    for r in results:
        name = r["name"].split("/min_time")[0]
        rates[name] = r.get("items_per_second", 0.0)
    return rates, paragraphs, strings


def atlas_font():
    """The native program's atlas (glyph widths and heights), made from
    Python: glyph pixels opaque in a pattern, one transparent column after
    each glyph."""
    widths = [4 + (c * 7) % 6 for c in range(FIRST, END)]
    total = sum(widths) + len(widths)
    img = drelgraphics.GraphicsSystem().CreateImage(total, HEIGHT, drelgraphics.PixelFormat.PXL_A8R8G8B8)
    data, stride = img.imgData, img.stride
    x = 0
    for n, w in enumerate(widths):
        bottom = 10 + (FIRST + n) % 3
        for c in range(w):
            for y in range(bottom + 1):
                if y == bottom or (c + y + n) % 4:
                    i = y * stride + (x + c) * 4
                    data[i], data[i + 1], data[i + 2], data[i + 3] = 200, 180 - y, 40 + c, 255
        x += w + 1
    ad = drelfont.AsciiData(FIRST, END, 0x20, 0x61)
    font = drelfont.FontManager().CreateFontFromImage(img, "bench_atlas", ad)
    assert font is not None
    return font


def rate(fn, items, min_time):
    """Texts per second of fn over the items, cycling for at least min_time."""
    n = 0
    start = time.perf_counter()
    while True:
        for it in items:
            fn(it)
        n += len(items)
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return n / elapsed


def pygame_rates(paragraphs, strings, min_time):
    import pygame
    pygame.font.init()
    font = pygame.font.Font(None, 18)
    white = (255, 255, 255)

    def paragraph(text):
        # Greedy wrap at spaces, each line rendered and blitted into the box.
        box = pygame.Surface((BOX_W, BOX_H), pygame.SRCALPHA)
        y = 0
        line = ""
        for word in text.split(" "):
            cand = word if not line else line + " " + word
            if font.size(cand)[0] > BOX_W:
                box.blit(font.render(line, True, white), (0, y))
                y += font.get_linesize()
                line = word
            else:
                line = cand
        box.blit(font.render(line, True, white), (0, y))
        return box

    def string(text):
        return font.render(text, True, white)

    return rate(paragraph, paragraphs, min_time), rate(string, strings, min_time), pygame.version.ver


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(here, "..", "build", "bin", "font_bench"))
    ap.add_argument("--min-time", type=float, default=0.5, help="seconds per figure")
    args = ap.parse_args()

    rates, paragraphs, strings = native(args.binary, args.min_time)
    font = atlas_font()
    left, top = drelfont.HorizontalJustification.HJUSTIFY_LEFT, drelfont.VerticalJustification.VJUSTIFY_TOP
    for p in paragraphs:
        assert font.CreateImageString(p, BOX_W, BOX_H, left, top, 0) is not None, "a paragraph does not fit"
    drel_par = rate(lambda t: font.CreateImageString(t, BOX_W, BOX_H, left, top, 0), paragraphs, args.min_time)
    drel_str = rate(lambda t: font.CreateImageString(t, 0, 0, left, top, 0), strings, args.min_time)
    try:
        py_par, py_str, py_ver = pygame_rates(paragraphs, strings, args.min_time)
    except ImportError:
        py_par = py_str = 0.0
        py_ver = "missing"

    cases = [("paragraph 1000 chars in 400x300", drel_par, py_par), ("string 32 chars", drel_str, py_str)]
    print("Native: texts per second; drelfont / peer (above 1.0 = drelfont is faster)")
    print("%-34s %12s %12s %12s %9s %9s" % ("case", "drelfont", "sdl2 copy", "sdl2 blend", "vs copy", "vs blend"))
    for name, _, _ in cases:
        ours, copy, blend = (rates.get(name + "/" + k, 0.0) for k in ("drelfont", "sdl2 copy", "sdl2 blend"))
        print("%-34s %12.0f %12.0f %12.0f %9.2f %9.2f" % (name, ours, copy, blend, ours / copy if copy else 0,
                                                         ours / blend if blend else 0))
    print()
    print("From Python: texts per second; drelfont / pygame %s default font, size 18" % py_ver)
    print("%-34s %12s %12s %9s" % ("case", "drelfont", "pygame", "ratio"))
    for name, ours, peer in cases:
        print("%-34s %12.0f %12.0f %9.2f" % (name, ours, peer, ours / peer if peer else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
