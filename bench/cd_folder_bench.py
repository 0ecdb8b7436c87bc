"""Start of the sound system with CD audio from a folder of track files:
8 MP3 tracks of 4 minutes (44.1 kHz stereo, 192 kbit/s, made here with
ffmpeg) in the folder that DREL_CD_DIRECTORY names. Each run is a fresh
process that imports drelsound and creates the sound system; the row gives
the time SoundSystem() takes, the memory the process keeps after it (resident
set growth) and the highest resident set it reached meanwhile, as medians.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/cd_folder_bench.py [--runs N]
        [--against OTHER/lib/drel]

With --against, the modules of another build run too, alternating with
these one run each (before and after a change, side by side).
"""
import os
import shutil
import statistics
import subprocess
import sys

from cd_bench_sides import options, track_folder

TRACKS = 8
SECONDS = 240

CHILD = r"""
import time
def kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
import drelsound
rss = kb("VmRSS")
t = time.perf_counter()
system = drelsound.SoundSystem()
took = time.perf_counter() - t
assert system is not None
track = drelsound.SoundManager().LoadSound("7.cd", 0)
assert track is not None and abs(track.duration - %d) < 1, track and track.duration
print(took, (kb("VmRSS") - rss) / 1024, (kb("VmHWM") - rss) / 1024)
""" % SECONDS


def run(libdir, folder):
    env = dict(os.environ, PYTHONPATH=libdir, SDL_AUDIODRIVER="dummy", DREL_CD_DIRECTORY=folder)
    env.pop("DREL_CD_DEVICE", None)
    r = subprocess.run([sys.executable, "-c", CHILD], env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
    return [float(x) for x in r.stdout.split()]


def main():
    args, sides = options()
    tmp, folder = track_folder()
    try:
        first = os.path.join(folder, "01.mp3")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=frequency=330:sample_rate=44100:duration=%d" % SECONDS, "-f", "lavfi", "-i",
                        "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:duration=%d" % SECONDS,
                        "-filter_complex", "amix=inputs=2", "-ac", "2", "-b:a", "192k", first], check=True)
        for i in range(2, TRACKS + 1):
            shutil.copyfile(first, os.path.join(folder, "%02d.mp3" % i))
        size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) / 1e6
        results = {name: [] for name, _ in sides}
        run(sides[0][1], folder)  # the files into the page cache
        for _ in range(args.runs):
            for name, libdir in sides:
                results[name].append(run(libdir, folder))
        print("SoundSystem() with %d MP3 tracks of %d s in DREL_CD_DIRECTORY (%.1f MB), median of %d runs:"
              % (TRACKS, SECONDS, size, args.runs))
        print("%-12s %10s %14s %14s" % ("build", "start, s", "kept, MB", "peak, MB"))
        for name, _ in sides:
            r = results[name]
            print("%-12s %10.3f %14.1f %14.1f" % (name, statistics.median(x[0] for x in r),
                                                  statistics.median(x[1] for x in r),
                                                  statistics.median(x[2] for x in r)))
        print("target: at most 1 s and 64 MB more")
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
