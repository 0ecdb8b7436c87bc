"""drelsound from Python: the types and components, sample and stream
sounds loaded through the resource manager (WAV from the wave module, MP3
from ffmpeg), series and the manager, and sounds written by scripts. The
audio device is SDL's dummy driver, so nothing here depends on timing;
what is heard is taken from SDL's disk driver, with generous bounds."""
import cmath
import math
import os
import shutil
import struct
import subprocess
import sys
import wave

os.environ.setdefault("SDL_AUDIODRIVER", "dummy")

import pytest

import drel
import drelres
import drelscene
import drelsound
from script_stream import SCRIPT_STREAM


def make_wav(path, frames=22050, rate=22050, extra=b""):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(frames)))
    if extra:
        data = bytearray(open(path, "rb").read()) + extra
        struct.pack_into("<I", data, 4, len(data) - 8)
        open(path, "wb").write(bytes(data))
    return str(path)


def sbng(entries):
    body = b"\0\0" + b"".join(struct.pack("<IIHI", off, 0, tok, 0) for off, tok in entries)
    return b"SBNG" + struct.pack("<I", len(body)) + body


@pytest.fixture(scope="module")
def system():
    s = drelsound.SoundSystem()
    assert s is not None
    return s


def test_types_and_enums(system):
    for name in ["ISoundManager", "ISound", "ISoundSeq", "ISoundSeries", "SoundSystemType",
                 "SoundSystemFlags", "ISoundSystem"]:
        assert hasattr(drelsound, name)
    assert issubclass(drelsound.ISoundSeries, drelsound.ISound)
    assert issubclass(drelsound.ISound, drelscene.ISceneElement)
    assert system.Type == drelsound.SoundSystemType.eTYPE_MILES
    assert system.soundHandle != 0
    assert drelsound.SoundSystemFlags.SF_FORCEWAVOUT == 1
    assert drelsound.VagHandler() is None
    h = drelsound.WavHandler()
    assert isinstance(h, drelres.IResourceFormatHandler) and h.format == "wav"
    assert drelsound.Mp3Handler().format == "mp3"


def test_sample_sound_attributes(system, tmp_path):
    rm = drelres.ResourceManager()
    s = drelsound.SoundManager().LoadSound(make_wav(tmp_path / "a.wav", extra=sbng([(0, 4), (100, 5)])), False)
    assert isinstance(s, drelsound.ISound)
    assert s.isPlaying == 0 and s.curToken == 0
    s.volume = 0.5
    assert s.volume == 0.5
    p = s.position
    assert isinstance(p, drelscene.Point) and p.x == 0.5
    s.position = drelscene.Point(0.25, 0.0, 0.0)
    assert s.position.x == 0.25
    assert rm.Load(str(tmp_path / "missing.wav")) is None
    s.Run(None)
    assert s.isPlaying == 1  # one second of sound on the dummy device
    assert s.curToken in (4, 5)
    assert abs(s.duration - 1.0) < 1e-3
    s.Stop(None)
    assert s.isPlaying == 0


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_mp3_sample_and_stream(system, tmp_path):
    wav = make_wav(tmp_path / "src.wav", frames=44100)
    mp3 = str(tmp_path / "m.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", wav, "-ar", "22050", mp3], check=True)
    mgr = drelsound.SoundManager()
    s = mgr.LoadSound(mp3, False)
    assert s is not None
    s.Run(None)
    assert s.isPlaying == 1
    assert abs(s.duration - 2.0) < 0.01  # gapless: the encoder's padding is removed
    s.Stop(None)
    st = mgr.LoadSound(mp3, True)
    assert st is not None and st.isPlaying == 0
    st.Run(None)
    assert st.isPlaying == 1
    st.Stop(None)  # pauses, stays open
    assert st.isPlaying == 0


def test_series_and_manager(system, tmp_path):
    path = make_wav(tmp_path / "a.wav")
    series = system.CreateSoundSeries()
    assert isinstance(series, drelsound.ISoundSeries)
    assert series.queue == 1 and series.continuous == 0
    series.queue = 5
    assert series.queue == 1
    mgr = drelsound.SoundManager()
    a = mgr.LoadSound(path, False)
    seq = series.sounds
    assert isinstance(seq, drelsound.ISoundSeq)
    seq += a
    assert len(series.sounds) == 1
    series.curSound = 0
    series.Run(None)
    assert series.isPlaying == 1 and a.isPlaying == 1
    series.Stop(None)
    assert a.isPlaying == 0 and series.curSound == 0
    series.Clear()
    assert len(series.sounds) == 0
    b = mgr.PlaySound(path, False, 3)
    assert b.isPlaying == 1
    mgr.StopAllSounds(-1)
    assert mgr.PlaySound(str(tmp_path / "none.wav"), False, 1) is None


class PySound(drelsound.ISound):
    def __init__(self):
        drelsound.ISound.__init__(self)
        self.runs = 0

    # Declared in the class so the instance values shadow the native accessors.
    volume = 1.0
    position = drelscene.Point(0.5, 0, 0)
    isPlaying = 0
    curToken = 7

    def Run(self, scene):
        self.runs += 1

    def RegisterEventSink(self, sink):
        self.sink = sink

    def UnregisterEventSink(self, sink):
        self.sink = None


def test_series_runs_a_script_sound(system):
    series = system.CreateSoundSeries()
    s = PySound()
    series.sounds.__iadd__(s)
    series.volume = 0.3
    series.Run(None)
    assert s.runs == 1
    assert s.volume == pytest.approx(0.3)
    # The script's sound ends: the series (queue mode) drops it.
    s.sink.Event(drelscene.SceneEvents.SCENE_STOP, s)
    assert len(series.sounds) == 0


class SelfRemoving(PySound):
    """A script's sound that takes itself off its series' list when the
    series stops listening to it."""
    def __init__(self, series):
        PySound.__init__(self)
        self.series = series

    def UnregisterEventSink(self, sink):
        self.sink = None
        self.series.ClearItem(0)


def test_series_moves_on_only_from_the_sound_that_ended(system):
    series = system.CreateSoundSeries()
    s, x = SelfRemoving(series), PySound()
    series.sounds.__iadd__(s)
    series.sounds.__iadd__(x)
    series.Run(None)
    s.sink.Event(drelscene.SceneEvents.SCENE_STOP, s)
    # It left by itself; the sound after it, never played, stays.
    assert list(series.sounds) == [x] and series.curSound == 0


class LoopSound(PySound):
    """A script's sound that plays another series: a way round the list's
    refusal of cycles."""
    def __init__(self, inner):
        PySound.__init__(self)
        self.inner = inner

    @property
    def isPlaying(self):
        return self.inner.isPlaying

    @property
    def duration(self):
        return self.inner.duration + 1.0

    def Run(self, scene):
        self.runs += 1
        self.inner.Run(scene)

    def Stop(self, scene):
        self.inner.Stop(scene)

    def Pause(self):
        self.inner.Pause()


def test_series_holding_itself(system, tmp_path):
    a = system.CreateSoundSeries()
    b = system.CreateSoundSeries()
    sa, sb = a.sounds, b.sounds
    # Refused where the list is edited, as a refused value, not a lack of
    # memory: itself, a series holding it, a slice of its own list spliced
    # in, a list holding it appended, and an item replaced by it.
    sa += b
    sb += system.CreateSoundSeries()
    for edit in (lambda: sa.__iadd__(a), lambda: sb.__iadd__(a), lambda: sb.__setitem__(slice(0, 0), sa),
                 lambda: sb.__iadd__(sa), lambda: sb.__setitem__(0, a)):
        with pytest.raises(ValueError, match="refused"):
            edit()
    assert len(sa) == 1 and len(sb) == 1
    # A cycle through a script's sound: every walk stops where it came back.
    loop = LoopSound(a)
    sb += loop
    wav = drelsound.SoundManager().LoadSound(make_wav(tmp_path / "c.wav", frames=2205), 0)
    sb += wav
    b.continuous = 1
    b.queue = 0
    assert a.isPlaying == 0 and a.duration == pytest.approx(1.0)  # the sample is not loaded on a voice
    a.curSound = 0
    b.curSound = 1
    a.Run(None)
    assert loop.runs == 1
    a.volume = 0.5
    a.position = drelscene.Point(0.2, 0, 0)
    assert a.curToken == 0
    a.Pause()
    a.Stop(None)
    assert a.isPlaying == 0


def test_series_nested_deeply(tmp_path):
    # Series inside series: calls pass down through hundreds of levels, a far
    # deeper nest ends its calls instead of exhausting the stack, and it is
    # released one series after another.
    make_wav(tmp_path / "a.wav", frames=2205)
    code = """
import drelsound
system = drelsound.SoundSystem()
wav = drelsound.SoundManager().LoadSound('a.wav', 0)
wav.Run(None)  # on a voice: its duration is known
def nest(levels):
    # Each new series goes into the innermost one: that edit checks a
    # series holding nothing yet.
    top = inner = system.CreateSoundSeries()
    for _ in range(levels):
        deeper = system.CreateSoundSeries()
        l = inner.sounds
        l += deeper
        inner = deeper
    l = inner.sounds
    l += wav
    return top
print(round(nest(900).duration, 3))
top = nest(200000)
print(top.duration >= 0, top.isPlaying)
top.Run(None)
top.volume = 0.5
top.Stop(None)
del top
print('released')
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0.1", "True", "0", "released"], r.stdout


def test_exit_while_playing(tmp_path):
    path = make_wav(tmp_path / "a.wav")
    code = ("import drelsound; m = drelsound.SoundManager(); drelsound.SoundSystem(); "
            f"s = m.PlaySound({path!r}, False, 1); t = m.PlaySound({path!r}, True, 2); "
            "assert s.isPlaying and t is not None")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def run_script(code, tmp_path):
    """Runs a script in a fresh interpreter (a crash must not take pytest
    with it) and returns its completed process."""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          cwd=str(tmp_path), env=env)


def test_sounds_dying_with_pool_entries_left(tmp_path):
    # A paused sound that ran again and one whose start failed: neither may
    # leave a pool entry naming a dead sound.
    make_wav(tmp_path / "a.wav", frames=44100)
    (tmp_path / "bad.wav").write_bytes(b"RIFF\x10\x00\x00\x00WAVEjunkjunkjunk")
    code = """
import drelsound
system = drelsound.SoundSystem()
m = drelsound.SoundManager()
g = m.LoadSound('a.wav', 0)
g.Run(None); g.Pause(); g.Run(None)
del g
b = m.LoadSound('bad.wav', 0)
if b is not None:
    b.Run(None)
    del b
for i in range(20):
    x = m.LoadSound('a.wav', 0)
    del x
# Every one of the 16 samples is free again for sounds alive now.
keep = [m.LoadSound('a.wav', 0) for i in range(16)]
for s in keep:
    s.Run(None)
assert all(s.isPlaying for s in keep), [s.isPlaying for s in keep]
print('ok')
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "ok" in r.stdout, r.stderr


def test_end_handler_restarting_the_sound_system(tmp_path):
    make_wav(tmp_path / "a.wav", frames=1000)
    code = """
import time
import drelscene, drelsound
system = drelsound.SoundSystem()
m = drelsound.SoundManager()

class Restart(drelscene.ISceneEventSink):
    calls = 0
    def Event(self, code, source):
        Restart.calls += 1
        system.flags = 1
        system.flags = 0

s = m.LoadSound('a.wav', 0)
sink = Restart()
s.RegisterEventSink(sink)
s.Run(None)
deadline = time.time() + 10
while s.isPlaying and time.time() < deadline:
    time.sleep(0.01)
assert Restart.calls == 1, Restart.calls
t = m.LoadSound('a.wav', 0)
t.Run(None)
assert t.isPlaying
print('ok')
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "ok" in r.stdout, r.stderr


# --- Resampling, measured on what the output device receives ---------------

def write_sine(path, rate, freq, seconds=1.0, amplitude=16000):
    n = int(rate * seconds)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(round(amplitude * math.sin(2 * math.pi * freq * i / rate))))
                               for i in range(n)))
    return str(path)


def fft(values):
    """Radix-2 FFT of a list of complex numbers (length a power of two)."""
    a = list(values)
    n = len(a)
    j = 0
    for i in range(1, n):
        bit = n >> 1
        while j & bit:
            j ^= bit
            bit >>= 1
        j ^= bit
        if i < j:
            a[i], a[j] = a[j], a[i]
    size = 2
    while size <= n:
        w_step = cmath.exp(-2j * math.pi / size)
        for start in range(0, n, size):
            w = 1.0
            half = size // 2
            for k in range(start, start + half):
                u, v = a[k], a[k + half] * w
                a[k], a[k + half] = u + v, u - v
                w *= w_step
        size <<= 1
    return a


def played_through_device(tmp_path, wav):
    """Plays the file on SDL's disk driver and returns the left channel the
    device received."""
    raw = tmp_path / "device.raw"
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(raw))
    code = ("import time, drelsound; drelsound.SoundSystem(); "
            f"s = drelsound.SoundManager().LoadSound({wav!r}, False); s.Run(None)\n"
            "while s.isPlaying: time.sleep(0.02)\n")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    data = raw.read_bytes()
    return list(struct.unpack("<%dh" % (len(data) // 2), data))[0::2]


def spectrum_db(samples, rate, n=8192):
    """Blackman-Harris windowed spectrum of n samples from the middle of the
    sound, in dB relative to a full sine of amplitude 16000."""
    start = next(i for i, v in enumerate(samples) if v != 0)
    end = len(samples) - next(i for i, v in enumerate(reversed(samples)) if v != 0)
    mid = (start + end) // 2
    seg = samples[mid - n // 2: mid + n // 2]
    assert len(seg) == n
    win = [0.35875 - 0.48829 * math.cos(2 * math.pi * i / (n - 1)) + 0.14128 * math.cos(4 * math.pi * i / (n - 1))
           - 0.01168 * math.cos(6 * math.pi * i / (n - 1)) for i in range(n)]
    ref = 16000 * sum(win) / 2
    spectrum = fft([s * w for s, w in zip(seg, win)])
    return [(k * rate / n, 20 * math.log10(max(abs(spectrum[k]), 1e-9) / ref)) for k in range(1, n // 2)]


@pytest.mark.parametrize("rate,tone,limit", [
    (44100, 1000, 11025),   # outside the tone: nothing above -60 dB
    (48000, 1000, 11025),   # a ratio that is no integer
    (44100, 15000, 11000),  # above the output's band: no alias below 11 kHz
])
def test_resampling_leaves_no_alias(tmp_path, rate, tone, limit):
    wav = write_sine(tmp_path / "tone.wav", rate, tone)
    levels = spectrum_db(played_through_device(tmp_path, wav), 22050)
    spurs = [(f, db) for f, db in levels if f <= limit and abs(f - tone) > 60]
    worst = max(spurs, key=lambda x: x[1])
    assert worst[1] < -60.0, worst
    if tone < limit:
        assert max(db for f, db in levels if abs(f - tone) <= 60) > -1.0  # the tone itself stays


# --- End notices from the event loop ---------------------------------------

def test_event_loop_hands_end_notices_over(tmp_path):
    # 0.2 s; the script only runs the loop: the sound's sink and a
    # continuous series move on with no script touching a sound.
    make_wav(tmp_path / "short.wav", frames=4410)
    make_wav(tmp_path / "tiny.wav", frames=2205)
    code = """
import time, drelevents, drelscene, drelsound
system = drelsound.SoundSystem()
m = drelsound.SoundManager()
mgr = drelevents.EventManager()
mgr.maxLoopFrequency = 200.0
passes = [0]
log = []

class Sink(drelscene.ISceneEventSink):
    def __init__(self, name, sound):
        drelscene.ISceneEventSink.__init__(self)
        self.name = name
        self.sound = sound
    def Event(self, code, source):
        log.append((self.name, code, passes[0], time.time() - start, self.sound.isPlaying))

class Stop(drelevents.IEventReciever):
    def Raise(self, e):
        if e.eventType == drelevents.ETimerEvent.TIMER_TICK:
            passes[0] += 1
            if time.time() - start > 1.2:
                mgr.StopEventLoop()
        return drelevents.ERecieverReturn.EVENT_HANDLED

s = m.LoadSound('short.wav', 0)
sink = Sink('s', s)
s.RegisterEventSink(sink)
series = system.CreateSoundSeries()
series.queue = 0
series.continuous = 1
a, b = m.LoadSound('tiny.wav', 0), m.LoadSound('tiny.wav', 0)
sa, sb = Sink('a', a), Sink('b', b)
a.RegisterEventSink(sa)
b.RegisterEventSink(sb)
series.sounds.__iadd__(a)
series.sounds.__iadd__(b)
timer = mgr.CreateTimer()
timer.tickFrequency = -1.0
timer.eventReciever = Stop()
mgr.InstallTimer(timer)
start = time.time()
s.Run(None)
series.Run(None)
mgr.StartEventLoop()
mgr.UninstallTimer(timer)
print(log)
names = [x[0] for x in log]
assert names.count('s') == 1 and names.count('a') == 1 and names.count('b') == 1, log
for name, code, at_pass, at, playing in log:
    assert code == drelscene.SceneEvents.SCENE_STOP and playing == 0
got = {x[0]: x for x in log}
# The device takes 46 ms at a time: the end is heard within one buffer and
# handed over at the next pass, well before the loop ends (the bounds leave
# room for a loaded machine).
assert got['s'][3] < 0.2 + 0.5, got['s']
assert got['b'][3] < 0.2 + 0.6, got['b']
assert series.curSound == 2
print('ok')
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr


# --- A stream read through a slow stream -----------------------------------

# A script's stream whose reads past the header sleep `delay` seconds;
# reads begun once `late` is set are counted (and told on stderr, which
# still works during the exit).
SLOW_STREAM = SCRIPT_STREAM + """
import os, time, drel, drelsound

class SlowStream(ScriptStream):
    # Reads past the header sleep a while, as a slow disk or archive would.
    def __init__(self, data):
        ScriptStream.__init__(self, data)
        self.sleeping = False
        self.late = False
        self.late_reads = 0
    def Read(self, buf, n):
        if self.late:  # begun after the script asked for a stop
            self.late_reads += 1
            os.write(2, b"late read\\n")
        if self._pos > 4096:
            self.sleeping = True
            time.sleep(SLOW_READ)
            self.sleeping = False
        return ScriptStream.Read(self, buf, n)

"""


def test_slow_stream_never_stalls_the_output(tmp_path):
    make_wav(tmp_path / "long.wav", frames=22050 * 3)
    code = "SLOW_READ = 0.3\n" + SLOW_STREAM + """
system = drelsound.SoundSystem()
sm = drelres.StreamManager()
stream = SlowStream(open('long.wav', 'rb').read())
sm.CacheStream(stream, 'slow.wav')
s = drelsound.SoundManager().LoadSound('slow.wav', 1)
assert s is not None
s.Run(None)
slowest = 0.0
waited = 0
deadline = time.time() + 2.0
while time.time() < deadline:
    if stream.sleeping:
        t = time.perf_counter()
        playing = s.isPlaying
        slowest = max(slowest, time.perf_counter() - t)
        waited += 1
    time.sleep(0.01)
entries = {e.name: e.info for e in drel.System().profiler.entries}
underruns = entries['Sound underruns'].time
longest = entries['Sound mixing'].peak
print(waited, slowest, underruns, longest)
assert waited > 10
assert slowest < 0.15          # answered while the read sleeps (0.3 s)
assert underruns > 0           # the missing blocks were counted
assert longest < 150.0         # the output callback never waited for the read (300 ms)
print('ok')
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr


def test_slow_stream_holds_a_restart_and_the_exit_for_one_read(tmp_path):
    # A restart and the exit stop the stream thread between two reads: at
    # most the read in progress is waited for, none begins after the stop.
    make_wav(tmp_path / "long.wav", frames=22050 * 3)
    code = "SLOW_READ = 0.2\n" + SLOW_STREAM + """
import atexit
system = drelsound.SoundSystem()
sm = drelres.StreamManager()
m = drelsound.SoundManager()
def play(name):
    stream = SlowStream(open('long.wav', 'rb').read())
    sm.CacheStream(stream, name)
    s = m.LoadSound(name, 1)
    s.Run(None)
    while not stream.sleeping:
        time.sleep(0.005)
    return stream, s
first, s = play('one.wav')
first.late = True
system.flags = 1
first.late = False
print('restart', first.late_reads)
second, t = play('two.wav')
atexit.register(lambda: setattr(second, 'late', True))  # runs before the sound system's hook
print('ok', flush=True)
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "restart 0" in r.stdout and "ok" in r.stdout, r.stdout + r.stderr
    assert "late read" not in r.stderr, r.stderr


def test_threads_restarting_the_sound_system(tmp_path):
    # Two threads restart the sound system over and over while a stream
    # plays, and a third is still at it when the program exits.
    make_wav(tmp_path / "a.wav", frames=22050)
    code = """
import threading, time, drelsound
system = drelsound.SoundSystem()
m = drelsound.SoundManager()
def restart(seconds):
    until = time.monotonic() + seconds
    i = 0
    while time.monotonic() < until:
        system.flags = i % 2
        i += 1
        s = m.LoadSound('a.wav', i % 2)
        if s is not None:
            s.Run(None)
workers = [threading.Thread(target=restart, args=(1.5,)) for _ in range(2)]
for w in workers:
    w.start()
for w in workers:
    w.join()
threading.Thread(target=restart, args=(60,), daemon=True).start()
time.sleep(0.2)
print('ok', flush=True)
"""
    r = run_script(code, tmp_path)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr


# --- One cached script stream under several sounds, forked children, a series asked from two threads

def write_count_up(path, frames):
    """A mono WAV at 22050 Hz whose samples count up from 1 (never 0)."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(b"".join(struct.pack("<h", 1 + i % 16000) for i in range(frames)))
    return [1 + i % 16000 for i in range(frames)]


SCRIPT_FILE_STREAM = """
import os, time, drelres, drelscene, drelsound

class FileStream(drelres.IStream):
    # A script's stream over a file object, read in pieces between which
    # other threads run (as a pipe's would be).
    def __init__(self, f):
        drelres.IStream.__init__(self)
        self.f = f
    def Read(self, buf, n):
        data = b''
        while len(data) < n:
            part = self.f.read(min(512, n - len(data)))
            if not part:
                break
            data += part
            time.sleep(0)
        buf.Resize(len(data))
        for i, b in enumerate(data):
            buf[i] = b
        return len(data) == n
    def ReadLine(self, buf): return False
    def Write(self, buf): return False
    def Seek(self, offset, direction):
        self.f.seek(offset, direction)
        return True
    @property
    def size(self): return os.fstat(self.f.fileno()).st_size
    @property
    def pos(self): return self.f.tell()
    @pos.setter
    def pos(self, v): self.f.seek(v)
"""

SHARED_SCRIPT_STREAM = SCRIPT_FILE_STREAM + """
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
drelres.StreamManager().CacheStream(FileStream(open('theme.wav', 'rb')), 'cached.wav')
sounds = []
for k in range(COUNT):
    s = mgr.LoadSound('cached.wav', 1)
    s.position = drelscene.Point(float(k % 2), 0, 0)
    if k >= 2:
        s.volume = 0.0  # decodes, not heard
    s.Run(None)
    sounds.append(s)
    time.sleep(0.05)
loaded = mgr.LoadSound('cached.wav', 0)
loaded.volume = 0.0
loaded.Run(None)
print('loaded', round(loaded.duration, 4))
loaded.Stop(None)
until = time.time() + 30
while any(s.isPlaying for s in sounds) and time.time() < until:
    time.sleep(0.01)
"""


@pytest.mark.parametrize("count", [2, 4])
def test_stream_sounds_over_one_cached_script_stream(tmp_path, count):
    # Stream sounds over one script's stream in the stream cache (it cannot
    # give each a reader of its own, so they take turns at it) each play what
    # the file holds, in order, on the side each is panned to (blocks not
    # decoded in time are silence, left out here); the others decode
    # unheard. A Load of the same name meanwhile reads the whole file.
    samples = write_count_up(tmp_path / "theme.wav", 22050)
    raw = tmp_path / "device.raw"
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(raw))
    r = subprocess.run([sys.executable, "-c", "COUNT = %d\n" % count + SHARED_SCRIPT_STREAM], capture_output=True,
                       text=True, timeout=120, cwd=str(tmp_path), env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "loaded 1.0" in r.stdout, r.stdout + r.stderr
    data = raw.read_bytes()
    out = struct.unpack("<%dh" % (len(data) // 2), data)
    for side in (0, 1):
        heard = [v for v in out[side::2] if v != 0]
        assert heard == samples, (side, len(heard), next((i for i, (a, b) in enumerate(zip(heard, samples)) if a != b), None))


PRELOADS_OF_SHARED_STREAMS = SCRIPT_FILE_STREAM + """
import resource

class Keep(drelres.IResourceFormatHandler):
    # Keeps the bytes each finished preload hands over; its resources are
    # never cached, so every preload reads its stream.
    format = 'pyr'
    def __init__(self):
        drelres.IResourceFormatHandler.__init__(self)
        self.got = []
    def Load(self, locator):
        sm = drelres.StreamManager()
        s = sm.OpenStream(locator, drelres.Mode.OPEN_READ)
        buf = sm.CreateStreamBuffer()
        s.Read(buf, s.size)
        self.got.append((locator, bytes(buf)))
        return Res(locator)
    def LoadStream(self, locator): return None
    def Save(self, res, locator): return 0

class Res(drelres.IResource):
    locator = ''
    size = 0
    priority = drelres.ResourcePriority.PRIORITY_DEFAULT
    def __init__(self, locator):
        drelres.IResource.__init__(self)
        self.locator = locator
    def Clone(self, kind): return Res(self.locator)

system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
rm = drelres.ResourceManager()
rm.verboseOutput = 0
keep = Keep()
rm.RegisterFormatHandler(keep)
sm = drelres.StreamManager()
# Stream 0 is the heard one's; the others play a longer file, far enough
# apart for their jumps to read it again.
files = ['theme.wav'] + ['long.wav'] * (STREAMS - 1)
data = {name: open(name, 'rb').read() for name in set(files)}
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
served = wrong = 0
for r in range(ROUNDS):
    if NATIVE:
        streams = [sm.OpenStream(name, drelres.Mode.OPEN_READ) for name in files]
    else:
        streams = [FileStream(open(name, 'rb')) for name in files]
    for k, st in enumerate(streams):
        sm.CacheStream(st, '%d.wav' % k)
        sm.CacheStream(st, '%d.pyr' % k)
    # Every descriptor taken while the sounds open: a disk file's sounds get
    # no reader of their own and read the cached stream in turns, as a
    # script's stream's do.
    filler = []
    while NATIVE:
        try:
            filler.append(os.open('/dev/null', os.O_RDONLY))
        except OSError:
            break
    heard = []
    for side in (0, 1):
        s = mgr.LoadSound('0.wav', 1)
        s.position = drelscene.Point(float(side), 0, 0)
        heard.append(s)
    unheard = [mgr.LoadSound('%d.wav' % (k % STREAMS), 1) for k in range(2 * STREAMS)]
    for fd in filler:  # read in turns from their start on
        os.close(fd)
    for s in unheard:
        s.volume = 0.0
    for s in heard + unheard:
        s.Run(None)
    for k in range(STREAMS):
        # Served by its steps, or by a Load after one step; before each, the
        # unheard sounds of the stream jump, so that they read it meanwhile.
        h = rm.Preload('%d.pyr' % k)
        step = 0
        while rm.NumPreloadElements():
            for s in unheard[k::STREAMS]:
                s.time = 0.7 * (step % 5)
            if k % 2 and step == 1:
                rm.Load('%d.pyr' % k)
            else:
                rm.ProcessPreloading()
            step += 1
        served += h.isLoaded
    wrong += sum(b != data[files[int(loc[:-4])]] for loc, b in keep.got)
    del keep.got[:]
    until = time.time() + 30
    while any(s.isPlaying for s in heard) and time.time() < until:
        time.sleep(0.01)
    for s in unheard:
        s.Stop(None)
    for st in streams:
        sm.UncacheStream(st)
        sm.UncacheStream(st)
    del heard[:], unheard[:], streams[:]
print('served', served, 'wrong', wrong)
"""


@pytest.mark.parametrize("native", [
    pytest.param(False, id="script's stream"),
    pytest.param(True, id="disk file at the descriptor limit", marks=pytest.mark.skipif(
        os.environ.get("DREL_SANITIZED") == "1",
        reason="the sanitizers' checks of memory open a pipe, which fails while every descriptor is taken")),
])
def test_preloads_of_a_cached_stream_that_stream_sounds_read(tmp_path, native):
    # Rounds of stream sounds over cached streams that they read in turns
    # (a script's, or a disk file's once no descriptor is left for a reader
    # of their own), two of them heard: a preload of each stream, served by
    # its steps or by a Load, reads it in the same turns and gets the file's
    # bytes, and the heard sounds play the file whole on their sides.
    samples = write_count_up(tmp_path / "theme.wav", 22050)
    write_count_up(tmp_path / "long.wav", 4 * 22050)
    rounds, streams = 4, 4
    raw = tmp_path / "device.raw"
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(raw))
    r = subprocess.run([sys.executable, "-c", "NATIVE = %r\nROUNDS = %d\nSTREAMS = %d\n" % (native, rounds, streams) +
                        PRELOADS_OF_SHARED_STREAMS], capture_output=True, text=True, timeout=240, cwd=str(tmp_path),
                       env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "served %d wrong 0" % (rounds * streams) in r.stdout, r.stdout + r.stderr
    data = raw.read_bytes()
    out = struct.unpack("<%dh" % (len(data) // 2), data)
    for side in (0, 1):
        heard = [v for v in out[side::2] if v != 0]
        assert heard == samples * rounds, (side, len(heard))


FORK_WHILE_ANOTHER_THREAD_LOADS = SCRIPT_STREAM + """
import os, signal, threading, time, drelres, drelsound

reading, forked = threading.Event(), threading.Event()

class Held(ScriptStream):
    # A script's stream whose first read waits until the process forked.
    hold = True
    def Read(self, buf, n):
        if self.hold:
            reading.set()
            forked.wait(30)
        return ScriptStream.Read(self, buf, n)

if SYSTEM:
    system = drelsound.SoundSystem()
    load = lambda: drelsound.SoundManager().LoadSound('cached.wav', 0)
else:
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(drelsound.WavHandler())
    load = lambda: rm.Load('cached.wav')
stream = Held(open('a.wav', 'rb').read())
drelres.StreamManager().CacheStream(stream, 'cached.wav')
t = threading.Thread(target=lambda: print('thread', load() is not None, flush=True))
t.start()
assert reading.wait(30)  # the thread reads the stream, in its turn at it
pid = os.fork()
if pid == 0:
    stream.hold = False
    stream.pos = 0
    os.write(1, b'child %r\\n' % (load() is not None))
    os._exit(0)
forked.set()
for _ in range(3000):
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.01)
else:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print('child hung', flush=True)
t.join()
"""


@pytest.mark.parametrize("system", [True, False], ids=["system running", "handler alone"])
def test_a_child_forked_while_another_thread_loads_a_cached_script_stream_loads_it(tmp_path, system):
    # Another thread is inside a Load of a script's stream in the stream
    # cache (it holds the stream's turn) when the process forks: the child's
    # Load of the same name reads the stream at once (the turn is the
    # parent's), whether or not a sound system ran; the thread's Load ends
    # as before.
    make_wav(tmp_path / "a.wav", frames=2205)
    r = run_script("SYSTEM = %r\n" % system + FORK_WHILE_ANOTHER_THREAD_LOADS, tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(r.stdout.split("\n")[:-1]) == ["child True", "thread True"], r.stdout + r.stderr


FORKED_CHILDREN = """
import gc, os, signal, sys, time, drelscene, drelsound
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
streams = [mgr.LoadSound('long.wav', 1) for _ in range(60)]
for s in streams:
    s.loopCount = 0
    s.Run(None)
samples = [mgr.LoadSound('short.wav', 0) for _ in range(4)]
for s in samples:
    s.loopCount = 0
    s.Run(None)
time.sleep(0.3)

def load_and_run():
    for streamed in (0, 1):
        s = mgr.LoadSound('short.wav', streamed)
        assert s is not None
        s.Run(None)
        assert not s.isPlaying
        s.time = 0.1
    x = system.CreateSoundSeries()
    x.sounds.__iadd__(samples[0])
    x.Run(None)
    assert not x.isPlaying
    mgr.PlaySound('short.wav', 1, 7)
    mgr.Seek(0.1)
    mgr.StopAllSounds(-1)

def touch_and_drop():
    for s in streams + samples:
        s.isPlaying, s.time, s.loopCount, s.volume, s.position
        s.time = 0.5
        s.volume = 0.5
        s.loopCount = 1
        s.position = drelscene.Point(0.2, 0, 0)
        s.Seek(0.1)
        s.Pause()
        s.Run(None)
        s.Stop(None)
    del streams[:], samples[:]
    gc.collect()

def restart():
    system.flags = system.flags ^ 1
    assert drelsound.SoundSystem() is None  # no system starts again in the child
    load_and_run()

# Each child does one thing and ends as a program does (its exit hooks run),
# having said once on stderr that its sounds play nothing.
ACTIONS = [('load and run sounds, a series and the manager', load_and_run),
           ('touch and drop the sounds', touch_and_drop), ('restart the system', restart)]
for name, act in ACTIONS:
    children = []
    for i in range(20):
        err = open('child%d.err' % i, 'w+')
        pid = os.fork()
        if pid == 0:
            os.dup2(err.fileno(), 2)
            try:
                act()
            except BaseException as e:
                os.write(2, ('failed: %r\\n' % e).encode())
                os._exit(3)
            sys.exit(0)
        children.append((pid, err))
    hung = failed = wrong = 0
    deadline = time.time() + 60
    for pid, err in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.time() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.002)
        err.seek(0)
        text = err.read()
        err.close()
        failed += done and status != 0
        wrong += done and text.count('play nothing here') != 1
        if done and (status != 0 or text.count('play nothing here') != 1):
            print(name, repr(text), status)
    print(name, 'hung', hung, 'failed', failed, 'wrong', wrong, flush=True)
assert all(s.isPlaying for s in streams)
print('ok')
"""


@pytest.mark.skipif(os.environ.get("DREL_SANITIZED") == "1",
                    reason="the sanitizer's allocator takes no lock around fork: a child forked while one of the"
                           " parent's mixer threads is inside malloc waits on that size class's lock for good")
def test_forked_children_touching_sounds_never_hang(tmp_path):
    # While the parent plays 60 streams and four samples (their threads
    # take the mixer's locks all the time), children forked from it load,
    # run, touch and drop sounds, play a series and the manager, or restart
    # the sound system, 20 children for each, and exit as programs do:
    # every call answers at once, nothing plays, each says so once on
    # stderr, and none hangs. The parent plays on.
    make_wav(tmp_path / "long.wav", frames=22050 * 3)
    make_wav(tmp_path / "short.wav", frames=2205)
    r = subprocess.run([sys.executable, "-c", FORKED_CHILDREN], capture_output=True, text=True, timeout=300,
                       cwd=str(tmp_path), env=dict(os.environ, SDL_AUDIODRIVER="dummy"))
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr
    for line in r.stdout.splitlines()[:-1]:
        assert line.endswith("hung 0 failed 0 wrong 0"), r.stdout


SERIES_FROM_TWO_THREADS = """
import sys, threading, drelsound
sys.setswitchinterval(1e-6)
system = drelsound.SoundSystem()
wav = drelsound.SoundManager().LoadSound('a.wav', 0)

class Wrap(drelsound.ISound):
    # A script's sound over a sample: asking it runs Python code, where
    # the other thread may take over.
    def __init__(self):
        drelsound.ISound.__init__(self)
    @property
    def isPlaying(self):
        return wav.isPlaying
    @property
    def duration(self):
        return wav.duration

series = system.CreateSoundSeries()
series.sounds.__iadd__(Wrap())
wav.Run(None)
length = wav.duration
answers = []
def poll():
    for _ in range(2000):
        answers.append((bool(series.isPlaying), series.duration))
threads = [threading.Thread(target=poll) for _ in range(2)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert wav.isPlaying
wrong = [a for a in answers if a != (True, length)]
print('wrong', len(wrong), 'of', len(answers), wrong[:3])
"""


def test_series_asked_from_two_threads(tmp_path):
    # A series of a script's sound over a playing sample, asked from two
    # threads at once: each thread's call is answered in full (a call is
    # taken for one that came back round only on its own thread).
    make_wav(tmp_path / "a.wav", frames=22050 * 10)
    r = run_script(SERIES_FROM_TWO_THREADS, tmp_path)
    assert r.returncode == 0 and "wrong 0 of 4000" in r.stdout, r.stdout + r.stderr


# --- Sound files heard on the device: rates that change, slow neighbours, odd rates

def heard(samples, rate):
    """Where a channel sounds (first and one past the last sample not near
    0), the longest silence inside, in samples, and the pitch of its last
    half second (or all of it, when shorter), from zero crossings."""
    loud = [i for i, v in enumerate(samples) if abs(v) > 2]
    if not loud:
        return None
    first, end = loud[0], loud[-1] + 1
    longest = run = 0
    for v in samples[first:end]:
        run = run + 1 if abs(v) <= 2 else 0
        longest = max(longest, run)
    tail = samples[max(first, end - rate // 2):end]
    crossings = sum((a < 0) != (b < 0) for a, b in zip(tail, tail[1:]))
    return {"first": first, "end": end, "seconds": (end - first) / rate, "gap": longest / rate,
            "hz": crossings / 2 / (len(tail) / rate)}


def ffmpeg_heard(path):
    """What ffmpeg decodes of a mono WAV, at the file's own rate."""
    with wave.open(str(path), "rb") as w:
        rate = w.getframerate()
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-f", "s16le", "-ac", "1", "-"],
                         capture_output=True, check=True).stdout
    samples = struct.unpack("<%dh" % (len(out) // 2), out)
    return dict(heard(samples, rate), length=len(samples) / rate)


EDGE_CHILD = SCRIPT_STREAM + """
import time, drelscene, drelsound
system = drelsound.SoundSystem()
mgr = drelsound.SoundManager()
LEFT, RIGHT = drelscene.Point(0.0, 0, 0), drelscene.Point(1.0, 0, 0)

def play_out(*sounds):
    until = time.time() + 20
    while any(s.isPlaying for s in sounds) and time.time() < until:
        time.sleep(0.01)

def say_underruns():
    import drel
    entries = {e.name: e.info for e in drel.System().profiler.entries}
    print('underruns', int(entries['Sound underruns'].time))

class Slow(ScriptStream):
    # Reads past the header sleep: every one DELAY seconds, or only the
    # first one BLOCK seconds.
    def Read(self, buf, n):
        if self._pos > 4096:
            global BLOCK
            time.sleep(DELAY or BLOCK)
            BLOCK = 0
        return ScriptStream.Read(self, buf, n)
"""

# A 440 Hz tone at 44.1 kHz, panned left, whose rate changes every 16 ms
# through the pattern, then goes back; once it is back a second one starts,
# panned right.
RATE_PATTERN = """
s = mgr.LoadSound('tone.wav', STREAMED)
s.position = LEFT
s.Run(None)
time.sleep(0.1)
for r in PATTERN:
    s.rate = r
    time.sleep(0.016)
s.rate = 44100
assert s.rate == 44100
print('back at', s.time)
after = mgr.LoadSound('after.wav', 0)
after.position = RIGHT
after.Run(None)
play_out(s, after)
say_underruns()
"""

# A file stream (panned left) or a CD folder track beside a script's stream
# (panned right) whose reads are slow, or whose one read blocks.
SLOW_NEIGHBOUR = """
drelres.StreamManager().CacheStream(Slow(open('slow.wav', 'rb').read()), 'slow.wav')
a = mgr.LoadSound('0.cd', 0) if CD else mgr.LoadSound('tone.wav', 1)
if not CD:
    a.position = LEFT
b = mgr.LoadSound('slow.wav', 1)
b.position = RIGHT
a.Run(None)
time.sleep(0.2)
b.Run(None)
time.sleep(2.5)
"""

# A file at an odd rate as a sample, a stream or the folder's first track.
ODD_RATE = """
s = mgr.LoadSound('0.cd' if CD else 'odd.wav', STREAMED)
if s is not None:
    s.Run(None)
print('loaded', s is not None, s.duration if s else -1.0)
if s is not None:
    play_out(s)
say_underruns()
"""

EVERY_FRAME = [int(44100 * (1 + 0.6 * math.sin(k))) for k in range(20)]


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
@pytest.mark.parametrize("case", [
    # A rate changed every frame, then set back: the tone plays at its
    # pitch once back, and a sound started after it plays as ffmpeg decodes.
    ("pattern", "faster and back every frame, sample", RATE_PATTERN, {"STREAMED": 0, "PATTERN": [88200, 44100] * 10}),
    ("pattern", "faster and back every frame, stream", RATE_PATTERN, {"STREAMED": 1, "PATTERN": [88200, 44100] * 10}),
    ("pattern", "slower and back every frame, sample", RATE_PATTERN, {"STREAMED": 0, "PATTERN": [30000, 44100] * 10}),
    ("pattern", "slower and back every frame, stream", RATE_PATTERN, {"STREAMED": 1, "PATTERN": [30000, 44100] * 10}),
    ("pattern", "a new rate every frame, sample", RATE_PATTERN, {"STREAMED": 0, "PATTERN": EVERY_FRAME}),
    ("pattern", "a new rate every frame, stream", RATE_PATTERN, {"STREAMED": 1, "PATTERN": EVERY_FRAME}),
    # A slow script stream underruns alone: the file stream or CD track
    # beside it plays on without a gap.
    ("slow", "200 ms reads beside a stream", SLOW_NEIGHBOUR, {"CD": 0, "DELAY": 0.2, "BLOCK": 0}),
    ("slow", "300 ms reads beside a CD track", SLOW_NEIGHBOUR, {"CD": 1, "DELAY": 0.3, "BLOCK": 0}),
    ("slow", "a read blocking 3 s beside a stream", SLOW_NEIGHBOUR, {"CD": 0, "DELAY": 0, "BLOCK": 3.0}),
] + [
    # Files at 1 kHz and 384 kHz play at their pitch and length; below and
    # above, they are refused, named on stderr.
    ("rate", "%d Hz, %s" % (rate, path), ODD_RATE, {"RATE": rate, "CD": int(path == "CD track"),
                                                   "STREAMED": int(path == "stream")})
    for rate in (500, 1000, 384000, 768000) for path in ("sample", "stream", "CD track")
], ids=lambda c: c[1])
def test_sound_files_heard_on_the_device(tmp_path, case):
    kind, _, body, values = case
    folder = tmp_path / "cd"
    folder.mkdir()
    if kind == "pattern":
        # Long enough that its last half second plays after the pattern
        # however slowly a loaded machine runs the script's loop.
        files = {"tone.wav": write_sine(tmp_path / "tone.wav", 44100, 440, 3.0),
                 "after.wav": write_sine(tmp_path / "after.wav", 44100, 440, 0.5)}
    elif kind == "slow":
        files = {"tone.wav": write_sine(tmp_path / "tone.wav", 44100, 440, 4.0)}
        shutil.copy(files["tone.wav"], folder / "01.wav")
        write_sine(tmp_path / "slow.wav", 22050, 300, 4.0)
    else:
        files = {"odd.wav": write_sine(tmp_path / "odd.wav", values["RATE"], 200, 0.5)}
        if values["CD"]:  # beside a track that plays: the folder is a disc
            shutil.copy(files["odd.wav"], folder / "01.wav")
            write_sine(folder / "02.wav", 44100, 200, 0.1)
    raw = tmp_path / "device.raw"
    env = dict(os.environ, SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=str(raw), DREL_CD_DIRECTORY=str(folder))
    env.pop("DREL_CD_DEVICE", None)
    code = "".join("%s = %r\n" % kv for kv in values.items()) + EDGE_CHILD + body
    # A stream or sample that the machine did not let its reader decode in
    # time plays a callback of silence (an underrun), and a pattern that the
    # machine ran slowly reaches into the tone's last half second: a loaded
    # machine, not the sound, made that gap or pitch. The pitch, length and
    # gaps are judged on a run without underruns whose pattern ended before
    # that half second; the slow rows count on theirs (the slow stream
    # underruns by design) and are measured generously instead.
    for attempt in range(4):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           cwd=str(tmp_path), env=env)
        assert r.returncode == 0, r.stdout + r.stderr
        if kind == "slow":
            break
        fed = "underruns 0" in r.stdout.splitlines()
        if kind == "pattern":
            fed = fed and float(r.stdout.split("back at")[1].split()[0]) <= 3.0 - 0.55
        if fed:
            break
    else:
        pytest.skip("the machine starved the output or ran the pattern late in every run: " + r.stdout)
    data = raw.read_bytes()
    out = struct.unpack("<%dh" % (len(data) // 2), data)
    left, right = heard(out[0::2], 22050), heard(out[1::2], 22050)

    if kind == "pattern":
        want = ffmpeg_heard(files["tone.wav"])
        assert left and abs(left["hz"] - want["hz"]) < 5, left  # back at its pitch
        tail = out[0::2][left["end"] - 11025:left["end"]]
        assert heard(tail, 22050)["gap"] < 0.005, left  # and without a gap
        want = ffmpeg_heard(files["after.wav"])
        assert right and abs(right["hz"] - want["hz"]) < 5, right
        assert abs(right["seconds"] - want["seconds"]) < 0.01 and right["gap"] < 0.005, right
    elif kind == "slow":
        # The file stream or track sounds throughout (generously measured:
        # before, a slow neighbour silenced it for seconds).
        assert left, r.stderr
        window = out[0::2][left["first"]:left["first"] + 2 * 22050]
        silent = longest = 0
        for v in window:  # to the window's end, where it may stay silent
            silent = silent + 1 if abs(v) <= 2 else 0
            longest = max(longest, silent)
        assert len(window) == 2 * 22050 and longest < 0.1 * 22050, longest / 22050
        if values["DELAY"]:
            assert right, "the slow stream never played"
    else:
        rate, cd, streamed = values["RATE"], values["CD"], values["STREAMED"]
        loaded = r.stdout.split()
        if 1000 <= rate <= 384000:
            want = ffmpeg_heard(files["odd.wav"])
            sounding = right if (streamed or cd) else left  # a sample's pan 63: left full
            assert loaded[:2] == ["loaded", "True"], r.stdout + r.stderr
            if not streamed:  # a stream's duration is 0
                assert abs(float(loaded[2]) - want["length"]) < 0.002, loaded
            assert sounding and abs(sounding["hz"] - want["hz"]) < 2, sounding
            assert abs(sounding["seconds"] - want["seconds"]) < 0.01 and sounding["gap"] < 0.005, sounding
            assert "is outside what plays" not in r.stderr, r.stderr
        else:
            assert loaded[:2] == ["loaded", "True" if cd else "False"], r.stdout + r.stderr
            if cd:
                assert float(loaded[2]) == 0.0, loaded  # the track plays nothing
            assert left is None and right is None  # nothing heard, at no pitch
            said = [line for line in r.stderr.splitlines() if "%d Hz" % rate in line]
            assert said and ("01.wav" if cd else "odd.wav") in said[0], r.stderr


def test_cd_directory_chosen_by_the_environment(tmp_path):
    cd = tmp_path / "disc"
    cd.mkdir()
    make_wav(cd / "01.wav", frames=2205)
    make_wav(cd / "02.wav", frames=22050)
    code = """
import drelsound
drelsound.SoundSystem()
m = drelsound.SoundManager()
t = m.LoadSound('1.cd', 0)
assert t is not None and abs(t.duration - 1.0) < 0.01, t
assert m.LoadSound('2.cd', 0) is None  # two tracks: 0 and 1
t.Run(None)
assert t.isPlaying
print('ok')
"""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", DREL_CD_DIRECTORY=str(cd))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path), env=env)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr
    r = run_script(code, tmp_path)  # without it: no drive
    assert r.returncode != 0


def make_cue_image(folder, audio_sectors):
    """A disc image: a data track of 10 sectors, then audio tracks of the
    given sector counts (a constant level each); the sheet's path."""
    cue = 'FILE "disc.bin" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n'
    data = bytearray(b"\x5a" * 2352 * 10)
    at = 10
    for n, sectors in enumerate(audio_sectors, start=2):
        cue += f"  TRACK {n:02d} AUDIO\n    INDEX 01 {at // 4500:02d}:{at // 75 % 60:02d}:{at % 75:02d}\n"
        data += struct.pack("<hh", 1000 * n, -1000 * n) * (588 * sectors)
        at += sectors
    (folder / "disc.bin").write_bytes(bytes(data))
    (folder / "disc.cue").write_text(cue)
    return folder / "disc.cue"


def test_cd_image_chosen_by_the_environment(tmp_path):
    # DREL_CD_DEVICE names the image and wins over DREL_CD_DIRECTORY; a
    # named image that does not open is said so, and the system starts
    # without "cd".
    cue = make_cue_image(tmp_path, [75, 150])
    folder = tmp_path / "tracks"
    folder.mkdir()
    make_wav(folder / "01.wav", frames=2205)
    code = """
import drelsound
drelsound.SoundSystem()
m = drelsound.SoundManager()
assert m.LoadSound('0.cd', 0).duration == 0  # the data track
t = m.LoadSound('2.cd', 0)
assert t is not None and abs(t.duration - 2.0) < 0.01, t
assert m.LoadSound('3.cd', 0) is None
t.Run(None)
assert t.isPlaying
t.Stop(None)
assert not t.isPlaying
print('ok')
"""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", DREL_CD_DEVICE=str(cue), DREL_CD_DIRECTORY=str(folder))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path), env=env)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr

    missing = tmp_path / "gone.cue"
    code = """
import drelsound
drelsound.SoundSystem()
assert drelsound.SoundManager().LoadSound('1.cd', 0) is None
print('ok')
"""
    env["DREL_CD_DEVICE"] = str(missing)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path), env=env)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr
    assert str(missing) in r.stderr and "gone.bin" in r.stderr


def test_cd_toc_image_named_from_another_folder(tmp_path):
    # A cdrdao image (raw big-endian audio, a WAV file) named by its full
    # path from elsewhere: its files are found beside the sheet.
    folder = tmp_path / "image"
    folder.mkdir()
    tone = [round(8000 * math.sin(2 * math.pi * 1000 * i / 44100)) for i in range(44100)]
    (folder / "d.bin").write_bytes(b"".join(struct.pack(">hh", v, v) for v in tone))
    with wave.open(str(folder / "t.wav"), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(struct.pack("<hh", v, v) for v in tone[:588 * 50]))
    (folder / "d.toc").write_text('CD_DA\nTRACK AUDIO\nFILE "d.bin" 0\nTRACK AUDIO\nFILE "t.wav" 0\n')
    code = """
import drelsound
drelsound.SoundSystem()
m = drelsound.SoundManager()
assert abs(m.LoadSound('0.cd', 0).duration - 1.0) < 0.001
t = m.LoadSound('1.cd', 0)
assert abs(t.duration - 0.666) < 0.001
t.Run(None)
assert t.isPlaying
print('ok')
"""
    (tmp_path / "elsewhere").mkdir()
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", DREL_CD_DEVICE=str(folder / "d.toc"))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path / "elsewhere"), env=env)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr
    assert "drelsound" not in r.stderr, r.stderr


def make_cd_source(kind, folder):
    """A CD source that plays nothing, of the given kind; its name."""
    if kind == "fifo":
        os.mkfifo(folder / "x.cue")
        return folder / "x.cue"
    if kind == "empty bin":
        (folder / "e.bin").write_bytes(b"")
        (folder / "e.cue").write_text('FILE "e.bin" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n')
        return folder / "e.cue"
    if kind == "file":
        (folder / "f").write_bytes(b"x")
        return folder / "f"
    return {"/dev/zero": "/dev/zero", "folder": folder, "missing": folder / "missing"}[kind]


@pytest.mark.parametrize("setting,kind,says", [
    ("DREL_CD_DEVICE", "fifo", "FIFO"),
    ("DREL_CD_DEVICE", "/dev/zero", "character device"),
    ("DREL_CD_DEVICE", "folder", "a directory, not"),
    ("DREL_CD_DEVICE", "empty bin", "0.cd"),
    ("DREL_CD_DIRECTORY", "missing", "No such file"),
    ("DREL_CD_DIRECTORY", "file", "not a directory"),
    ("DREL_CD_DIRECTORY", "folder", "no .wav"),
])
def test_cd_sources_that_do_not_play_are_reported(tmp_path, setting, kind, says):
    # The sound system starts (never blocked by a FIFO), without "cd", and
    # says on stderr what is wrong, naming the source.
    source = str(make_cd_source(kind, tmp_path))
    code = """
import drelsound
drelsound.SoundSystem()
assert drelsound.SoundManager().LoadSound('0.cd', 0) is None
print('ok')
"""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", **{setting: source})
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                       cwd=str(tmp_path), env=env)
    assert r.returncode == 0 and "ok" in r.stdout, r.stdout + r.stderr
    assert f'"{source}"' in r.stderr and says in r.stderr, r.stderr
