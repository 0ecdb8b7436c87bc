#!/usr/bin/env python3
"""Struct construction from Python against pygame.Rect.

Each row builds one of our structs from positional values, every field's
range check included, and pygame.Rect(1, 2, 32, 32) in the same loop; the
two sides alternate, and the row reports the medians of the pairs and the
median of the pairs' ratios, then one "ratio" line per row for
tools/bench.sh.

Run from a build: PYTHONPATH=build/lib/drel /usr/bin/python3 bench/struct_bench.py
"""
import argparse
import os
import statistics
import timeit

os.environ.setdefault("PYGAME_HIDE_SUPPORT_PROMPT", "1")
import pygame  # noqa: E402

import drelgraphics  # noqa: E402
import drelscene  # noqa: E402

PEER = "pygame.Rect(1, 2, 32, 32)"
ROWS = [
    ("drelgraphics.Rect", "Rect(1, 2, 32, 32)"),
    ("drelgraphics.ScreenPoint", "ScreenPoint(1, 2)"),
    ("drelgraphics.Color", "Color(1, 2, 3, 4)"),
    ("drelscene.Point", "Point(1.0, 2.0, 3.0)"),
]
NAMES = {
    "Rect": drelgraphics.Rect,
    "ScreenPoint": drelgraphics.ScreenPoint,
    "Color": drelgraphics.Color,
    "Point": drelscene.Point,
    "pygame": pygame,
}


def per_call(stmt, number):
    return timeit.Timer(stmt, globals=NAMES).timeit(number) / number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--number", type=int, default=200_000, help="constructions per timing")
    ap.add_argument("--pairs", type=int, default=9)
    args = ap.parse_args()
    print("ns per construction, medians of %d alternating pairs of %d" % (args.pairs, args.number))
    print("| struct | ours (ns) | %s (ns) | speed, ours / pygame | at most pygame's time |" % PEER)
    print("|---|---|---|---|---|")
    ratios = []
    for name, stmt in ROWS:
        per_call(stmt, args.number // 10)  # warm both up
        per_call(PEER, args.number // 10)
        ours, peer, r = [], [], []
        for _ in range(args.pairs):
            a = per_call(stmt, args.number)
            b = per_call(PEER, args.number)
            ours.append(a)
            peer.append(b)
            r.append(b / a)
        med = statistics.median(r)
        print("| %s | %.0f | %.0f | %.2f | %s |" % (name, statistics.median(ours) * 1e9,
                                                    statistics.median(peer) * 1e9, med,
                                                    "yes" if med >= 1.0 else "no"))
        ratios.append((name, med))
    for name, med in ratios:
        print("ratio\t%s construction (Python)\tpygame.Rect construction\t%.3f" % (name, med))


if __name__ == "__main__":
    main()
