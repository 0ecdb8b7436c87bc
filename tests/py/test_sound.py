"""drelsound from Python: the types and components, sample and stream
sounds loaded through the resource manager (WAV from the wave module, MP3
from ffmpeg), series and the manager, and sounds written by scripts. The
audio device is SDL's dummy driver, so nothing here depends on timing."""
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
    # A paused sound that ran again holds two pool entries; one whose start
    # failed holds one without a voice. Neither may be left naming a dead sound.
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
