"""Resources at the sizes large games reach: the cost of one step against
everything the game holds.

- archive: a ZIP standing in for lvl/ holds N entries (1,000, 10,000,
  100,000) and is open; a name it lacks (lvl/tiles/none.dat) against one it
  holds, microseconds per OpenStream.
- replaced: an open ZIP of N entries (20,000) replaced on disk by rename
  with a copy that holds one name more: a miss and 300 held hits (the
  streams kept until the end) before the replacement, and after it (the
  hits on the name only the new file holds), microseconds per OpenStream,
  with the descriptors the held streams added and the memory (RSS, MB) they
  added and that stays once they are let go of.
- cache: N animations loaded and cached (1,000, 10,000, 20,000); freeing
  one 8x8 image made in memory (never cached), microseconds, and dropping
  the level (every animation released at once), milliseconds.
- preload: N disk files (1,000, 10,000) queued as preloads under a soft
  limit of 1,024 open files, then served: how many were queued and served,
  whether the game's own open() works with all of them queued, and the
  time from the first Preload to the last one served.

Each row is a median of --runs runs, every run in a process of its own;
with --against, the modules of another build run too, alternating with
these one run each (before and after a change).

    SDL_VIDEODRIVER=dummy PYTHONPATH=build/lib/drel /usr/bin/python3 bench/large_res_bench.py [--runs N]
        [--against OTHER/lib/drel] [--only archive|replaced|cache|preload]
"""
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

from cd_bench_sides import options

ARCHIVE_SIZES = (1_000, 10_000, 100_000)
REPLACED_SIZES = (20_000,)
CACHE_SIZES = (1_000, 10_000, 20_000)
PRELOAD_SIZES = (1_000, 10_000)

CHILD = r"""
import json, os, resource, sys, time
kind, n, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
os.chdir(folder)
out = {}


def rss_mb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
if kind == "preload":
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
import drelres
rm = drelres.ResourceManager()
rm.verboseOutput = 0


def per_call(f, k):
    t = time.perf_counter()
    for _ in range(k):
        f()
    return (time.perf_counter() - t) / k * 1e6


if kind == "archive":
    sm = drelres.StreamManager()
    arc = "lvl%d" % n
    assert sm.OpenStream(arc + "/tiles/t0.dat", drelres.Mode.OPEN_READ) is not None  # opens it
    hit = arc + "/tiles/t%d.dat" % (n - 1)
    miss = arc + "/tiles/none.dat"
    assert sm.OpenStream(hit, 0) is not None and sm.OpenStream(miss, 0) is None
    k = max(20, min(2000, 2_000_000 // n))
    out["hit_us"] = per_call(lambda: sm.OpenStream(hit, 0), k)
    out["miss_us"] = per_call(lambda: sm.OpenStream(miss, 0), k)
elif kind == "replaced":
    import shutil
    HELD = 300
    sm = drelres.StreamManager()
    arc = "rep%d" % n
    shutil.copyfile(arc + ".orig", arc + ".zip")  # a fresh file each run
    miss = arc + "/tiles/none.dat"

    def held_hits(name):
        fds, rss = len(os.listdir("/proc/self/fd")), rss_mb()
        t = time.perf_counter()
        held = [sm.OpenStream(name, 0) for _ in range(HELD)]
        us = (time.perf_counter() - t) / HELD * 1e6
        assert None not in held
        added_fds, added_mb = len(os.listdir("/proc/self/fd")) - fds, rss_mb() - rss
        del held
        return us, added_fds, added_mb, rss_mb() - rss

    assert sm.OpenStream(arc + "/tiles/t0.dat", 0) is not None  # opens it
    assert sm.OpenStream(miss, 0) is None
    out["miss_before_us"] = per_call(lambda: sm.OpenStream(miss, 0), 200)
    out["hit_before_us"], out["fds_before"], out["mb_before"], out["kept_before"] = held_hits(
        arc + "/tiles/t%d.dat" % (n - 1))
    shutil.copyfile(arc + ".new", arc + ".part")
    os.replace(arc + ".part", arc + ".zip")
    assert sm.OpenStream(arc + "/tiles/new.dat", 0) is not None and sm.OpenStream(miss, 0) is None
    out["miss_after_us"] = per_call(lambda: sm.OpenStream(miss, 0), 20)
    out["hit_after_us"], out["fds_after"], out["mb_after"], out["kept_after"] = held_hits(arc + "/tiles/new.dat")
elif kind == "cache":
    import drelgraphics as g
    png, anim = g.PngHandler(), g.AnimHandler()
    rm.RegisterFormatHandler(png)
    rm.RegisterFormatHandler(anim)
    gs = g.GraphicsSystem()
    level = [rm.Load("a/a%d.anim" % i) for i in range(n)]
    assert None not in level
    images = [gs.CreateImage(8, 8, g.PixelFormat.PXL_A8R8G8B8) for _ in range(200)]
    t = time.perf_counter()
    while images:
        images.pop()
    out["free_us"] = (time.perf_counter() - t) / 200 * 1e6
    t = time.perf_counter()
    del level
    out["drop_ms"] = (time.perf_counter() - t) * 1e3
elif kind == "preload":
    import drelgraphics as g
    png = g.PngHandler()
    rm.RegisterFormatHandler(png)
    t = time.perf_counter()
    handles = [rm.Preload("p/p%d.png" % i) for i in range(n)]
    out["queued"] = sum(h is not None for h in handles)
    try:
        with open("p/p0.png", "rb") as f:
            out["own_open"] = len(f.read()) > 0
    except OSError:
        out["own_open"] = False
    while rm.NumPreloadElements():
        rm.ProcessPreloading()
    out["served"] = sum(h is not None and h.isLoaded == 1 for h in handles)
    out["ms"] = (time.perf_counter() - t) * 1e3
print(json.dumps(out))
"""


def png_bytes(w, h):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff)
    rows = b"".join(b"\0" + b"\x80\x40\x20\xff" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_fixtures(folder, which):
    if "archive" in which:
        for n in ARCHIVE_SIZES:
            with zipfile.ZipFile(os.path.join(folder, "lvl%d.zip" % n), "w", zipfile.ZIP_STORED) as z:
                for i in range(n):
                    z.writestr("tiles/t%d.dat" % i, b"%d" % i)
    if "replaced" in which:
        for n in REPLACED_SIZES:
            names = ["tiles/t%d.dat" % i for i in range(n)]
            for ext, extra in ((".orig", []), (".new", ["tiles/new.dat"])):
                with zipfile.ZipFile(os.path.join(folder, "rep%d%s" % (n, ext)), "w", zipfile.ZIP_STORED) as z:
                    for name in names + extra:
                        z.writestr(name, name.encode())
    image = png_bytes(8, 8)
    if "cache" in which:
        os.makedirs(os.path.join(folder, "a"))
        with open(os.path.join(folder, "a", "img.png"), "wb") as f:
            f.write(image)
        layer = ("<anim><frame><layer><name value='body'/><offset x='0' y='0'/>"
                 "<resource filename='a/img.png'/></layer></frame></anim>")
        for i in range(max(CACHE_SIZES)):
            with open(os.path.join(folder, "a", "a%d.anim" % i), "w") as f:
                f.write(layer)
    if "preload" in which:
        os.makedirs(os.path.join(folder, "p"))
        for i in range(max(PRELOAD_SIZES)):
            with open(os.path.join(folder, "p", "p%d.png" % i), "wb") as f:
                f.write(image)


def run(libdir, kind, n, folder):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(libdir))
    env.setdefault("SDL_VIDEODRIVER", "dummy")
    r = subprocess.run([sys.executable, "-c", CHILD, kind, str(n), folder], env=env, capture_output=True,
                       text=True, timeout=1800)
    if r.returncode != 0:
        sys.exit("%s %d with %s failed:\n%s" % (kind, n, libdir, r.stderr))
    return json.loads(r.stdout.splitlines()[-1])


def main():
    args, sides = options(lambda ap: ap.add_argument("--only", choices=("archive", "replaced", "cache", "preload")))
    which = (args.only,) if args.only else ("archive", "replaced", "cache", "preload")
    cases = ([("archive", n) for n in ARCHIVE_SIZES if "archive" in which] +
             [("replaced", n) for n in REPLACED_SIZES if "replaced" in which] +
             [("cache", n) for n in CACHE_SIZES if "cache" in which] +
             [("preload", n) for n in PRELOAD_SIZES if "preload" in which])
    folder = tempfile.mkdtemp()
    try:
        make_fixtures(folder, which)
        results = {(kind, n, name): [] for kind, n in cases for name, _ in sides}
        for _ in range(args.runs):
            for kind, n in cases:
                for name, libdir in sides:
                    results[kind, n, name].append(run(libdir, kind, n, folder))

        def med(kind, n, name, key):
            return statistics.median(r[key] for r in results[kind, n, name])

        print("Median of %d runs; %s." % (args.runs, ", ".join("%s: %s" % s for s in sides)))
        if "archive" in which:
            print("\nA miss in an open archive of N entries, against a hit (us per OpenStream):")
            print("%-12s %9s %10s %10s" % ("build", "N", "hit", "miss"))
            for n in ARCHIVE_SIZES:
                for name, _ in sides:
                    print("%-12s %9d %10.1f %10.1f" % (name, n, med("archive", n, name, "hit_us"),
                                                       med("archive", n, name, "miss_us")))
        if "replaced" in which:
            print("\nAn open archive of N entries replaced by rename: a miss, and 300 held hits (us per OpenStream),"
                  " the descriptors and MB they add, and the MB left once released:")
            print("%-12s %9s %-7s %10s %10s %6s %8s %8s" % ("build", "N", "", "miss", "held hit", "fds", "MB held",
                                                           "MB kept"))
            for n in REPLACED_SIZES:
                for name, _ in sides:
                    for when in ("before", "after"):
                        print("%-12s %9d %-7s %10.2f %10.2f %6d %8.1f %8.1f" % (
                            name, n, when, med("replaced", n, name, "miss_%s_us" % when),
                            med("replaced", n, name, "hit_%s_us" % when), med("replaced", n, name, "fds_" + when),
                            med("replaced", n, name, "mb_" + when), med("replaced", n, name, "kept_" + when)))
        if "cache" in which:
            print("\nN cached animations: freeing one 8x8 image (us), dropping the level (ms):")
            print("%-12s %9s %12s %12s" % ("build", "N", "free image", "level drop"))
            for n in CACHE_SIZES:
                for name, _ in sides:
                    print("%-12s %9d %12.1f %12.1f" % (name, n, med("cache", n, name, "free_us"),
                                                       med("cache", n, name, "drop_ms")))
        if "preload" in which:
            print("\nN preloads of disk files under a soft limit of 1,024 open files:")
            print("%-12s %9s %9s %9s %9s %10s" % ("build", "N", "queued", "served", "own open", "ms"))
            for n in PRELOAD_SIZES:
                for name, _ in sides:
                    print("%-12s %9d %9d %9d %9s %10.1f" % (
                        name, n, med("preload", n, name, "queued"), med("preload", n, name, "served"),
                        "yes" if all(r["own_open"] for r in results["preload", n, name]) else "no",
                        med("preload", n, name, "ms")))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
