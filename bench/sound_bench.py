"""First Run of a long sample sound: a 120-second MP3 (44.1 kHz stereo,
made here with ffmpeg) loaded as a sample sound, then started; the time
Run takes is what the script thread stalls. Each round loads a fresh copy
(a new sound); a short WAV is run first so that one-time start-up of the
libraries is not counted.

    SDL_AUDIODRIVER=dummy PYTHONPATH=build/lib/drel /usr/bin/python3 bench/sound_bench.py
"""
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time
import wave

import drelsound


def main():
    tmp = tempfile.mkdtemp()
    try:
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
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
