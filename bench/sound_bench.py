"""First Run of a long sample sound: a 120-second MP3 (44.1 kHz stereo,
made here with ffmpeg) loaded as a sample sound, then started; the time
Run takes is what the script thread stalls. Each round loads a fresh copy
(a new sound); a short WAV is run first so that one-time start-up of the
libraries is not counted.

Then a streamed WAV (a 1 kHz tone, panned left) plays beside a script's
stream (a drelres.IStream cached as "slow.wav", panned right) whose every
read sleeps 50 or 200 ms, as a slow source would, on SDL's disk audio
driver (which takes the output at the pace a device plays it). A row
gives, as medians over the runs, the longest silence heard in the tone
while both play, and the blocks the output played as silence (of both).

Last, sixteen copies of a 5-second MP3 (22.05 kHz mono), loaded as
sample sounds, loop while a script seeks each of them in turn for 3 s as
fast as it can. A row gives, as medians over the runs, the seeks a second
and the longest the output callback took ("Sound mixing" in the profiler)
before the storm and by its end: the output must not wait on the seeks.

    SDL_AUDIODRIVER=dummy PYTHONPATH=build/lib/drel /usr/bin/python3 bench/sound_bench.py [--runs N]
        [--against OTHER/lib/drel]

With --against, the gap and seek rows run the modules of another build too,
alternating with these one run each (before and after a change).
"""
import math
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import wave

import drelsound
from cd_bench_sides import options

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from script_stream import SCRIPT_STREAM  # noqa: E402

RATE = 22050  # the output's
TOGETHER = 3.0  # seconds the two streams play together

GAP_CHILD = SCRIPT_STREAM + r"""
import sys, time, drel, drelres, drelscene, drelsound
delay, tone, slow, together = float(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])

class SlowStream(ScriptStream):
    def Read(self, buf, n):
        if self._pos > 4096:
            time.sleep(delay)
        return ScriptStream.Read(self, buf, n)

system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
drelres.StreamManager().CacheStream(SlowStream(open(slow, "rb").read()), "slow.wav")
a = mgr.LoadSound(tone, True)
b = mgr.LoadSound("slow.wav", True)
a.position = drelscene.Point(0.0, 0.0, 0.0)
b.position = drelscene.Point(1.0, 0.0, 0.0)
a.Run(None)
time.sleep(0.3)
b.Run(None)
time.sleep(together)
a.Stop(None)
b.Stop(None)
time.sleep(0.1)
entries = {e.name: e.info for e in drel.System().profiler.entries}
print(int(entries["Sound underruns"].time))
"""


STORM_CHILD = r"""
import sys, time, drel, drelsound
mp3, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
sounds = [mgr.LoadSound(mp3, False) for _ in range(count)]
for s in sounds:
    s.loopCount = 0
    s.Run(None)
time.sleep(0.3)
peak = lambda: {e.name: e.info for e in drel.System().profiler.entries}["Sound mixing"].peak
calm = peak()
t = time.perf_counter()
n = 0
while time.perf_counter() - t < seconds:
    for s in sounds:
        s.Seek(0.37)
    n += count
print(n / seconds, calm, peak())
"""


def seek_storm(runs, sides, tmp):
    mp3 = os.path.join(tmp, "storm.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=22050:duration=5", "-ac", "1", "-b:a", "64k", mp3],
                   check=True)
    count, seconds = 16, 3.0
    results = {name: [] for name, _ in sides}
    for _ in range(runs):
        for name, libdir in sides:
            env = dict(os.environ, PYTHONPATH=libdir)
            r = subprocess.run([sys.executable, "-c", STORM_CHILD, mp3, str(count), str(seconds)], env=env,
                               capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
            results[name].append([float(x) for x in r.stdout.split()[-3:]])
    print("%d looping MP3 samples seeked in turn for %.0f s, median of %d runs:" % (count, seconds, runs))
    print("%-12s %10s %30s %30s" % ("build", "seeks/s", "peak output callback before, ms", "by the storm's end, ms"))
    for name, _ in sides:
        r = results[name]
        print("%-12s %10.0f %30.2f %30.2f" % (name, statistics.median(x[0] for x in r),
                                              statistics.median(x[1] for x in r), statistics.median(x[2] for x in r)))


def first_run(tmp):
    mp3 = os.path.join(tmp, "long.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=44100:duration=120", "-ac", "2", "-b:a", "128k", mp3],
                   check=True)
    warm = os.path.join(tmp, "warm.wav")
    with wave.open(warm, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(struct.pack("<h", 0) * 2205)
    drelsound.SoundSystem()
    mgr = drelsound.SoundManager()
    mgr.LoadSound(warm, False).Run(None)
    times = []
    for i in range(5):
        copy = os.path.join(tmp, "long%d.mp3" % i)
        shutil.copyfile(mp3, copy)
        s = mgr.LoadSound(copy, False)
        t = time.perf_counter()
        s.Run(None)
        times.append((time.perf_counter() - t) * 1000)
        assert s.isPlaying and abs(s.duration - 120.0) < 0.1
        s.Stop(None)
    size = os.path.getsize(mp3) / 1e6
    print("first Run of a 120 s MP3 (%.1f MB) as a sample sound, ms:" % size)
    print("  median %.2f   min %.2f   max %.2f   (target below 10)" %
          (statistics.median(times), min(times), max(times)))


def write_tone(path, seconds, freq):
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in
                               (int(8000 * math.sin(2 * math.pi * freq * i / RATE))
                                for i in range(int(RATE * seconds)))))


def longest_gap(raw, seconds):
    """The longest run of silence in the left channel over `seconds` from its
    first sound (the tone plays on past them), in ms."""
    with open(raw, "rb") as f:
        data = f.read()
    left = struct.unpack("<%dh" % (len(data) // 2), data[:len(data) // 2 * 2])[0::2]
    first = next(i for i, v in enumerate(left) if abs(v) > 2)
    longest = run = 0
    for v in left[first:first + int(seconds * RATE)]:
        run = run + 1 if abs(v) <= 2 else 0
        longest = max(longest, run)
    return longest * 1000.0 / RATE


def stream_gaps(runs, sides, tmp):
    tone, slow, raw = (os.path.join(tmp, n) for n in ("tone.wav", "slow.wav", "out.raw"))
    write_tone(tone, TOGETHER + 5, 1000)
    write_tone(slow, TOGETHER + 5, 300)
    delays = (0.05, 0.2)
    results = {(d, name): [] for d in delays for name, _ in sides}
    for _ in range(runs):
        for d in delays:
            for name, libdir in sides:
                env = dict(os.environ, PYTHONPATH=libdir, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=raw)
                r = subprocess.run([sys.executable, "-c", GAP_CHILD, str(d), tone, slow, str(TOGETHER)], env=env,
                                   capture_output=True, text=True, timeout=120)
                if r.returncode != 0:
                    sys.exit("run with %s failed:\n%s" % (libdir, r.stderr))
                results[d, name].append((longest_gap(raw, TOGETHER), int(r.stdout.split()[-1])))
    print("a streamed WAV beside a script's stream that sleeps in every read, %.0f s together, median of %d runs:"
          % (TOGETHER, runs))
    print("%-30s %28s %20s" % ("build, each read of the script", "longest gap in the WAV, ms", "underruns (blocks)"))
    for d in delays:
        for name, _ in sides:
            r = results[d, name]
            print("%-30s %28.1f %20d" % ("%s, %d ms" % (name, d * 1000), statistics.median(x[0] for x in r),
                                         statistics.median(x[1] for x in r)))


def main():
    args, sides = options()
    tmp = tempfile.mkdtemp()
    try:
        first_run(tmp)
        print()
        stream_gaps(args.runs, sides, tmp)
        print()
        seek_storm(args.runs, sides, tmp)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
