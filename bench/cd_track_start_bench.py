"""Starts of a CD folder track beside a streamed sound: a 70-minute MP3
(44.1 kHz stereo, 320 kbit/s, silence, made here with ffmpeg) is the only
track of the folder that DREL_CD_DIRECTORY names; a streamed WAV sound (a
1 kHz tone) plays while the track is started 20 times, on SDL's disk audio
driver (which takes the output at the pace a device plays it). Before each
start the track file's pages are dropped from the page cache
(posix_fadvise), as on a first start after boot; --warm leaves them there.
Each run is a fresh process; the row gives, as medians over the runs, the
time from the CD sound's Run to its first output (its `time` past 0; the
median of a run's starts, then its worst) and the silences heard in the
stream over the 20 starts: their total and the longest.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/cd_track_start_bench.py [--runs N] [--warm]
        [--against OTHER/lib/drel]

With --against, the modules of another build run too, alternating with
these one run each (before and after a change, side by side).
"""
import argparse
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import wave

STARTS = 20
MINUTES = 70
RATE = 22050  # the output's

CHILD = r"""
import os, sys, time
import drelsound
track, tone, cold = sys.argv[1], sys.argv[2], sys.argv[3] == "cold"
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
stream = mgr.LoadSound(tone, True)
cd = mgr.LoadSound("0.cd", False)
assert cd is not None and abs(cd.duration - %d) < 1, cd and cd.duration
stream.Run(None)
time.sleep(0.5)
waits = []
for i in range(%d):
    if cold:
        fd = os.open(track, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
    t = time.perf_counter()
    cd.Run(None)
    while cd.time == 0.0 and time.perf_counter() - t < 10:
        time.sleep(0.0005)
    waits.append(time.perf_counter() - t)
    time.sleep(0.1)
    cd.Stop(None)
    time.sleep(0.05)
stream.Stop(None)
time.sleep(0.2)
print(" ".join("%%.6f" %% w for w in waits))
""" % (MINUTES * 60, STARTS)


def silences(raw):
    """Runs of at least 1.5 ms of silence in the right channel between the
    first and the last sound: (total, longest) in ms."""
    with open(raw, "rb") as f:
        data = f.read()
    right = struct.unpack("<%dh" % (len(data) // 2), data)[1::2]
    first = next(i for i, v in enumerate(right) if abs(v) > 2)
    last = len(right) - next(i for i, v in enumerate(reversed(right)) if abs(v) > 2)
    total = longest = run = 0
    for v in right[first:last]:
        if abs(v) <= 2:
            run += 1
            continue
        if run >= 32:
            total += run
            longest = max(longest, run)
        run = 0
    return total * 1000.0 / RATE, longest * 1000.0 / RATE


def run(libdir, folder, track, tone, cold, tmp):
    raw = os.path.join(tmp, "out.raw")
    env = dict(os.environ, PYTHONPATH=libdir, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw,
               DREL_CD_DIRECTORY=folder)
    env.pop("DREL_CD_DEVICE", None)
    r = subprocess.run([sys.executable, "-c", CHILD, track, tone, "cold" if cold else "warm"], env=env,
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
    waits = [float(x) * 1000 for x in r.stdout.split()]
    gap_total, gap_longest = silences(raw)
    return statistics.median(waits), max(waits), gap_total, gap_longest


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--warm", action="store_true", help="keep the track file in the page cache")
    ap.add_argument("--against", help="lib/drel of another build, run alternately")
    args = ap.parse_args()
    ours = os.environ.get("PYTHONPATH") or os.path.join(os.path.dirname(__file__), "..", "build", "lib", "drel")
    sides = [("this build", ours)] + ([("other build", args.against)] if args.against else [])

    tmp = tempfile.mkdtemp()
    try:
        folder = os.path.join(tmp, "cd")
        os.mkdir(folder)
        track = os.path.join(folder, "01.mp3")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=sample_rate=44100:channel_layout=stereo", "-t", str(MINUTES * 60),
                        "-b:a", "320k", track], check=True)
        tone = os.path.join(tmp, "tone.wav")
        with wave.open(tone, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            seconds = 60
            w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                                   (int(8000 * math.sin(2 * math.pi * 1000 * i / 44100))
                                    for i in range(44100 * seconds))))
        size = os.path.getsize(track) / 1e6
        results = {name: [] for name, _ in sides}
        for _ in range(args.runs):
            for name, libdir in sides:
                results[name].append(run(libdir, folder, track, tone, not args.warm, tmp))
        print("%d %s starts of a %d-minute MP3 track (%.0f MB) beside a streamed sound, median of %d runs:"
              % (STARTS, "warm" if args.warm else "cold", MINUTES, size, args.runs))
        print("%-12s %22s %22s %16s %18s" % ("build", "first output, ms", "worst first output, ms",
                                              "gaps in all, ms", "longest gap, ms"))
        for name, _ in sides:
            r = results[name]
            print("%-12s %22.1f %22.1f %16.1f %18.1f" % (name, *(statistics.median(x[k] for x in r)
                                                              for k in range(4))))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
