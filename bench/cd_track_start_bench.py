"""Starts of a CD folder track beside a streamed sound: a 70-minute MP3
(44.1 kHz stereo, 320 kbit/s, silence, made here with ffmpeg) is the only
track of the folder that DREL_CD_DIRECTORY names; a streamed WAV sound (a
1 kHz tone) plays while the track is started 20 times, on SDL's disk audio
driver (which takes the output at the pace a device plays it). In cold
runs the track file's pages are dropped from the page cache before each
start (posix_fadvise), as on a first start after boot; in warm runs they
stay there. Each run is a fresh process; a row gives, as medians over the
runs, the time from the CD sound's Run to its first output (its `time` past
0; the median of a run's starts, then its worst) and the silences heard in
the stream over the 20 starts: their total and the longest; and the bytes
the process read for a start (the median of a run's starts).

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/cd_track_start_bench.py [--runs N]
        [--against OTHER/lib/drel]

With --against, the modules of another build run too, alternating with
these one run each (before and after a change, side by side).
"""
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import wave

from cd_bench_sides import options, track_folder

STARTS = 20
RATE = 22050  # the output's

CHILD = r"""
import os, sys, time
import drelsound
track, tone, cold = sys.argv[1], sys.argv[2], sys.argv[3] == "cold"
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
stream = mgr.LoadSound(tone, True)
cd = mgr.LoadSound("0.cd", False)
assert cd is not None and abs(cd.duration - float(sys.argv[4]) * 60) < 1, cd and cd.duration
stream.Run(None)
time.sleep(0.5)
def rchar():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
waits, reads = [], []
for i in range(%d):
    if cold:
        fd = os.open(track, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
    r = rchar()
    t = time.perf_counter()
    cd.Run(None)
    while cd.time == 0.0 and time.perf_counter() - t < 10:
        time.sleep(0.0005)
    waits.append(time.perf_counter() - t)
    time.sleep(0.1)
    reads.append(rchar() - r)
    cd.Stop(None)
    time.sleep(0.05)
stream.Stop(None)
time.sleep(0.2)
print(" ".join("%%.6f" %% w for w in waits))
print(" ".join("%%d" %% n for n in reads))
""" % STARTS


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


def run(libdir, folder, track, tone, cold, minutes, tmp):
    raw = os.path.join(tmp, "out.raw")
    env = dict(os.environ, PYTHONPATH=libdir, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw,
               DREL_CD_DIRECTORY=folder)
    env.pop("DREL_CD_DEVICE", None)
    r = subprocess.run([sys.executable, "-c", CHILD, track, tone, "cold" if cold else "warm", str(minutes)], env=env,
                       capture_output=True, text=True, timeout=900)
    if r.returncode != 0:
        sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
    lines = r.stdout.splitlines()
    waits = [float(x) * 1000 for x in lines[0].split()]
    reads = [int(x) / 1e6 for x in lines[1].split()]
    gap_total, gap_longest = silences(raw)
    return statistics.median(waits), max(waits), gap_total, gap_longest, statistics.median(reads)


def main():
    args, sides = options(lambda ap: ap.add_argument("--minutes", type=int, default=70, help="length of the track"))
    tmp, folder = track_folder()
    try:
        track = os.path.join(folder, "01.mp3")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=sample_rate=44100:channel_layout=stereo", "-t", str(args.minutes * 60),
                        "-b:a", "320k", track], check=True)
        os.sync()  # written back, so that a cold start can drop its pages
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
        modes = ("cold", "warm")
        results = {(mode, name): [] for mode in modes for name, _ in sides}
        for _ in range(args.runs):
            for mode in modes:
                for name, libdir in sides:
                    results[mode, name].append(run(libdir, folder, track, tone, mode == "cold", args.minutes, tmp))
        print("%d starts of a %d-minute MP3 track (%.0f MB) beside a streamed sound, median of %d runs:"
              % (STARTS, args.minutes, size, args.runs))
        print("%-18s %18s %24s %16s %16s %18s" % ("build", "first output, ms", "worst first output, ms",
                                                   "gaps in all, ms", "longest gap, ms", "read a start, MB"))
        for mode in modes:
            for name, _ in sides:
                r = results[mode, name]
                print("%-18s %18.1f %24.1f %16.1f %16.1f %18.1f" % ("%s, %s" % (name, mode),
                                                                    *(statistics.median(x[k] for x in r) for k in range(5))))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
