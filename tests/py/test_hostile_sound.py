"""Scripts as a buggy or hostile game maker writes them, against drelsound:
script sounds that empty the series asking them, script streams that fail or
restart the sound system on the mixer's service thread, end handlers that
raise, and a script stream that keeps and grows the buffer it filled. Each case runs in a
process of its own (hostile_kit): the faults they guard against crash or hang
the process."""
import shutil
import struct
import subprocess
import wave

import pytest

from hostile_kit import run_case
from test_sound import SCRIPT_STREAM

PRELUDE = SCRIPT_STREAM + r'''
import os, sys, threading, time
import drel, drelres, drelscene, drelsound

system = drelsound.SoundSystem()
manager = drelsound.SoundManager()
streams = drelres.StreamManager()
MAIN = threading.get_ident()

# What reaches sys.unraisablehook, by exception type.
unraisable = []
def _unraisable(u):
    unraisable.append(u.exc_type)
    os.write(2, ("unraisable %s: %s\n" % (u.exc_type.__name__, u.exc_value)).encode())
sys.unraisablehook = _unraisable

def wait_for(cond, seconds=20.0):
    until = time.monotonic() + seconds
    while not cond():
        assert time.monotonic() < until, "timed out"
        time.sleep(0.005)

def play_stream(stream, name):
    """Plays a script's stream as a stream sound, once the service thread reads it."""
    streams.CacheStream(stream, name)
    s = manager.LoadSound(name, 1)
    assert s is not None
    s.Run(None)
    wait_for(lambda: stream.service_reads > 0)
    return s

def others_play():
    """A sample and a stream from the disk start as ever."""
    s = manager.LoadSound('long.wav', 0)
    s.Run(None)
    assert s.isPlaying
    s.Stop(None)
    t = manager.LoadSound('long.wav', 1)
    t.Run(None)
    wait_for(lambda: t.isPlaying)
    t.Stop(None)
'''

# --- A series whose current sound empties it when asked whether it plays ---

SERIES_CLEARED = '''
class Clearing(drelsound.ISound):
    volume = 1.0
    position = drelscene.Point(0.5, 0, 0)
    curToken = 3
    def __init__(self, series):
        drelsound.ISound.__init__(self)
        self.series = series
        self.armed = False
    @property
    def isPlaying(self):
        if self.armed:
            self.series.Clear()
        return 1
    def Run(self, scene): pass
    def Stop(self, scene): pass
    def RegisterEventSink(self, sink): pass
    def UnregisterEventSink(self, sink): pass

series = system.CreateSoundSeries()
s = Clearing(series)
series.sounds.__iadd__(s)
series.Run(None)
s.armed = True
if OP == "volume":
    series.volume = 0.25
    assert series.volume == 0.25
elif OP == "curToken":
    assert series.curToken == 0
else:
    series.position = drelscene.Point(0.75, 0, 0)
    assert series.position.x == 0.75
assert len(series.sounds) == 0
print("ok")
'''

# --- The sound system restarted from a stream read on the service thread ---

RESTART_FROM_SERVICE_THREAD = '''
class Restarting(ScriptStream):
    armed = False
    refused = None
    def Read(self, buf, n):
        if self.armed and threading.get_ident() != MAIN:
            self.armed = False
            try:
                system.flags = system.flags ^ 1
            except RuntimeError as e:
                self.refused = e
            if RAISE:
                raise self.refused
        return ScriptStream.Read(self, buf, n)

handle = system.soundHandle
stream = Restarting(open('long.wav', 'rb').read())
s = play_stream(stream, 'restarting.wav')
stream.armed = True
wait_for(lambda: stream.refused is not None)
# Refused there, and nothing changed.
assert system.flags == 0 and system.soundHandle == handle
if RAISE:
    # The read failed: the sound ends, the error reaches the hook.
    wait_for(lambda: not s.isPlaying)
    assert unraisable == [RuntimeError], unraisable
else:
    assert s.isPlaying and unraisable == []
others_play()
# From the script thread a restart works.
system.flags = 1
assert system.flags == 1 and system.soundHandle != 0
others_play()
print("ok")
'''

# The service thread asks for the sound system while the script thread
# restarts it (and waits for that very thread to finish its read).
ASK_DURING_RESTART = '''
in_read = threading.Event()
restarting = threading.Event()
answers = []

class Asking(ScriptStream):
    armed = False
    def Read(self, buf, n):
        if self.armed and threading.get_ident() != MAIN:
            self.armed = False
            in_read.set()
            restarting.wait(10)
            time.sleep(0.3)  # the restart is closing the mixer by now
            answers.append(drelsound.SoundSystem())
        return ScriptStream.Read(self, buf, n)

stream = Asking(open('long.wav', 'rb').read())
s = play_stream(stream, 'asking.wav')
stream.armed = True
assert in_read.wait(10)
restarting.set()
system.flags = 1
assert len(answers) == 1 and answers[0] is not None
assert system.flags == 1 and system.soundHandle != 0
others_play()
print("ok")
'''

# --- Script streams failing in Read, pos, size or Seek while they play or ---
# --- while their sound opens ------------------------------------------------

FAILING = '''
class Failing(ScriptStream):
    armed = False
    def fail(self):
        if HOW == "raises":
            raise ZeroDivisionError(MEMBER)
        if HOW == "quits":
            raise KeyboardInterrupt(MEMBER)
        return "not a number"
    def Read(self, buf, n):
        if self.armed and MEMBER == "Read":
            return self.fail()
        return ScriptStream.Read(self, buf, n)
    def Seek(self, offset, direction):
        if self.armed and MEMBER == "Seek":
            return self.fail()
        return ScriptStream.Seek(self, offset, direction)
    @property
    def size(self):
        if self.armed and MEMBER == "size":
            return self.fail()
        return len(self.data)
    @property
    def pos(self):
        if self.armed and MEMBER == "pos":
            return self.fail()
        return self._pos
    @pos.setter
    def pos(self, v): self._pos = v
'''

STREAM_FAILS = FAILING + '''
stream = Failing(open(FILE, 'rb').read())
s = play_stream(stream, 'failing' + FILE[-4:])
stream.armed = True
if MEMBER == "Seek":
    s.time = 2.0  # far past what is decoded: the service thread seeks there
wait_for(lambda: not s.isPlaying)
stream.armed = False
assert unraisable and set(unraisable) == {ZeroDivisionError if HOW == "raises" else TypeError}, unraisable
others_play()
print("ok")
'''

# Failing from the first call: the sound does not load, or loads and does
# not play; the error is reported once it is met (a stream that a decoder
# opens without moving it is sent elsewhere by a jump).
STREAM_FAILS_AT_OPEN = FAILING + '''
stream = Failing(open(FILE, 'rb').read())
stream.armed = True
streams.CacheStream(stream, 'failing' + FILE[-4:])
s = manager.LoadSound('failing' + FILE[-4:], 1)
if s is not None:
    s.Run(None)
    if MEMBER == "Seek":
        s.time = 2.0
    wait_for(lambda: not s.isPlaying)
assert unraisable and set(unraisable) == {ZeroDivisionError if HOW == "raises" else TypeError}, unraisable
others_play()
print("ok")
'''

# A quit request from the first read is no error to report: it reaches the
# caller of the load once the decoder gave up.
STREAM_QUITS_AT_OPEN = FAILING + '''
stream = Failing(open(FILE, 'rb').read())
stream.armed = True
streams.CacheStream(stream, 'failing' + FILE[-4:])
try:
    manager.LoadSound('failing' + FILE[-4:], 1)
    raise AssertionError("the load went on")
except KeyboardInterrupt as e:
    assert e.args == (MEMBER,)
stream.armed = False
assert unraisable == [], unraisable
others_play()
print("ok")
'''

# --- End notices after an end handler raised ------------------------------

SINK_RAISES = '''
log = []
class Sink(drelscene.ISceneEventSink):
    def __init__(self, name, fail=False):
        drelscene.ISceneEventSink.__init__(self)
        self.name = name
        self.fail = fail
    def Event(self, code, source):
        log.append(self.name)
        if self.fail:
            self.fail = False
            raise KeyError(self.name)

abc = [manager.LoadSound('short.wav', 0) for _ in range(3)]
sinks = [Sink('a', True), Sink('b'), Sink('c')]
for s, k in zip(abc, sinks):
    s.RegisterEventSink(k)
for s in abc:
    s.Run(None)
time.sleep(0.5)  # all three end; nothing hands their notices over meanwhile
def surfaced():
    try:
        abc[0].isPlaying  # hands the ends over
    except KeyError:
        return True
    assert log == [], log
    return False
wait_for(surfaced)
assert log == ['a'], log
# The notices not yet delivered come next, once each and in order.
wait_for(lambda: abc[1].isPlaying == 0 and len(log) == 3)
assert log == ['a', 'b', 'c'], log
# Voices come back: forty short sounds, one after another, all start.
kept = []
for i in range(40):
    t = manager.LoadSound('tiny.wav', 0)
    kept.append(t)
    t.Run(None)
    assert t.duration > 0, i  # it holds a voice (asking hands nothing over)
    wait_for(lambda: not t.isPlaying)
# A series moves on by its sounds' ends.
series = system.CreateSoundSeries()
series.queue = 0
series.continuous = 1
for _ in range(3):
    series.sounds.__iadd__(manager.LoadSound('tiny.wav', 0))
series.Run(None)
wait_for(lambda: not series.isPlaying and series.curSound == 3)
print("ok")
'''

# --- A sample's bytes: the buffer a script's stream filled, kept and grown --

KEPT_BUFFER = '''
class Keeping(ScriptStream):
    kept = None
    def Read(self, buf, n):
        self.kept = buf
        return ScriptStream.Read(self, buf, n)

stream = Keeping(open('long.wav', 'rb').read())
streams.CacheStream(stream, 'keeping.wav')
s = manager.LoadSound('keeping.wav', 0)
s.Run(None)
assert s.isPlaying
stream.kept.Resize(1 << 22)  # far past its room: its storage moves
for i in range(0, 1 << 22, 4096):
    stream.kept[i] = 7
wait_for(lambda: not s.isPlaying)
print("ok")
'''

# --- Sinks told of a stop or an end inside another operation raise --------
# The operation finishes what was due, then raises the first failure once (a
# quit request first; the others reach sys.unraisablehook).

MIDWAY = r'''
LOW, HIGH = drelres.ResourcePriority.PRIORITY_LOW, drelres.ResourcePriority.PRIORITY_HIGH

class Raising(drelscene.ISceneEventSink):
    """The first time it is told anything: calls `then`, raises `exc`."""
    def __init__(self, exc=None, then=None):
        drelscene.ISceneEventSink.__init__(self)
        self.exc, self.then, self.told = exc, then, 0
    def Event(self, code, source):
        self.told += 1
        if self.told == 1:
            if self.then:
                self.then()
            if self.exc:
                raise self.exc("told")

def load(name, priority=LOW):
    s = manager.LoadSound(name, 0)
    drelres.IResource(s).priority = priority
    return s

def fill(n, exc=None):
    """n endless low sounds on voices of their own, and a sink of each."""
    sounds = [load('long.wav') for _ in range(n)]
    sinks = [Raising(exc) for _ in sounds]
    for s, k in zip(sounds, sinks):
        s.loopCount = 0
        s.RegisterEventSink(k)
        s.Run(None)
    assert all(s.isPlaying for s in sounds)
    return sounds, sinks

def one_stopped(sounds, sinks):
    """Exactly one of the sounds stopped, and its sink alone was told, once."""
    assert sorted(s.isPlaying for s in sounds) == [0] + [1] * (len(sounds) - 1)
    assert [k.told for k in sinks] == [0 if s.isPlaying else 1 for s in sounds]

def ended(s, sink):
    """Runs s and waits, handing nothing over, until its end is due."""
    s.RegisterEventSink(sink)
    s.Run(None)
    wait_for(lambda: s.time >= s.duration > 0)
    time.sleep(0.3)

def raises(exc, call):
    try:
        call()
    except exc:
        return
    raise AssertionError("%s was not raised" % exc.__name__)
'''

# A high sound steals the voice of one of fifteen low ones, which all play
# on: the sixteenth voice is an ended sound's, whose end the new sound's Run
# hands over first (its sink runs it again, endlessly, so every voice is busy
# once more however long the steal takes to come).
STEAL = MIDWAY + '''
fillers, sinks = fill(15, STOLEN)
again = load('tiny.wav', HIGH)
def run_again():
    again.loopCount = 0
    again.Run(None)
ended(again, Raising(END, then=run_again))
new = load('long.wav', HIGH)
raises(EXPECT, lambda: new.Run(None))
assert new.isPlaying
one_stopped(fillers, sinks)
assert unraisable == REPORTED, unraisable
print("ok")
'''

# A series finishes what its call was due to do when a sink told of a stop
# or an end raises on the way.
SERIES_MIDWAY = MIDWAY + '''
series = system.CreateSoundSeries()
series.queue = 0
a, b = load('long.wav'), load('long.wav')
for s in (a, b):
    s.loopCount = 0
kept = []
def raising_end():
    kept.append(load('tiny.wav'))
    ended(kept[-1], Raising(ValueError))
if OP == "moves_on":
    # a ends; b, its successor, steals a voice from a sound whose sink raises.
    fillers, sinks = fill(15, ValueError)
    a = load('tiny.wav')
    drelres.IResource(series).priority = HIGH
    series.continuous = 1
    series.sounds.__iadd__(a)
    series.sounds.__iadd__(b)
    series.Run(None)
    wait_for(lambda: a.time >= a.duration > 0)
    time.sleep(0.3)
    raises(ValueError, lambda: series.isPlaying)
    assert series.curSound == 1 and b.isPlaying and series.isPlaying
    one_stopped(fillers, sinks)
elif OP == "run":
    series.sounds.__iadd__(a)
    raising_end()
    raises(ValueError, lambda: series.Run(None))
    assert a.isPlaying and series.isPlaying
elif OP in ("stop", "clear"):
    series.sounds.__iadd__(a)
    series.sounds.__iadd__(b)
    series.curSound = 1
    series.Run(None)
    assert b.isPlaying
    b.RegisterEventSink(Raising(ValueError))
    raises(ValueError, lambda: series.Stop(None) if OP == "stop" else series.Clear())
    assert series.curSound == 0 and not b.isPlaying and not series.isPlaying
    assert len(series.sounds) == (2 if OP == "stop" else 0)
elif OP in ("volume", "position"):
    series.sounds.__iadd__(a)
    series.Run(None)
    raising_end()
    if OP == "volume":
        raises(ValueError, lambda: setattr(series, 'volume', 0.25))
        assert abs(a.volume - 0.25) < 0.01, a.volume
    else:
        raises(ValueError, lambda: setattr(series, 'position', drelscene.Point(0.75, 0, 0)))
        assert abs(a.position.x - 0.75) < 0.01, a.position.x
elif OP == "clear_item":
    series.sounds.__iadd__(a)
    series.sounds.__iadd__(b)
    raising_end()
    raises(ValueError, lambda: series.ClearItem(0))
    assert len(series.sounds) == 1
assert unraisable == [], unraisable
print("ok")
'''

CASES = {
    "restart_from_a_read_on_the_service_thread": ("RAISE = False\n", RESTART_FROM_SERVICE_THREAD),
    "restart_from_a_read_on_the_service_thread_raising": ("RAISE = True\n", RESTART_FROM_SERVICE_THREAD),
    "sound_system_asked_for_during_a_restart": ("", ASK_DURING_RESTART),
    "end_notices_after_a_sink_raised": ("", SINK_RAISES),
    "sample_bytes_kept_by_a_script_stream": ("", KEPT_BUFFER),
}
for _name, _end, _stolen, _expect, _reported in (
        ("steal_past_a_raising_stop_sink", None, "ValueError", "ValueError", []),
        ("steal_past_a_raising_end_sink", "ValueError", None, "ValueError", []),
        ("steal_past_an_end_sink_raising_and_a_stop_sink_quitting", "ValueError", "KeyboardInterrupt",
         "KeyboardInterrupt", ["ValueError"]),
        ("steal_past_an_end_sink_quitting_and_a_stop_sink_raising", "KeyboardInterrupt", "ValueError",
         "KeyboardInterrupt", ["ValueError"])):
    CASES[_name] = ("END, STOLEN, EXPECT, REPORTED = %s, %s, %s, [%s]\n" % (_end, _stolen, _expect, ", ".join(_reported)),
                    STEAL)
for _op in ("moves_on", "run", "stop", "clear", "volume", "position", "clear_item"):
    CASES["series_%s_past_a_raising_sink" % _op] = ("OP = %r\n" % _op, SERIES_MIDWAY)
for _op in ("volume", "curToken", "position"):
    CASES["series_%s_after_its_sound_cleared_it" % _op] = ("OP = %r\n" % _op, SERIES_CLEARED)
for _file in ("long.wav", "long.mp3"):
    for _member in ("Read", "pos", "size", "Seek"):
        for _how in ("raises", "wrong_type"):
            _setup = "FILE, MEMBER, HOW = %r, %r, %r\n" % (_file, _member, _how)
            CASES["stream_%s_%s_%s" % (_file[-3:], _member, _how)] = (_setup, STREAM_FAILS)
            CASES["stream_%s_%s_%s_at_open" % (_file[-3:], _member, _how)] = (_setup, STREAM_FAILS_AT_OPEN)
    CASES["stream_%s_Read_quits_at_open" % _file[-3:]] = ("FILE, MEMBER, HOW = %r, 'Read', 'quits'\n" % _file,
                                                          STREAM_QUITS_AT_OPEN)


def write_wav(path, frames):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(frames)))


@pytest.fixture
def sounds(tmp_path):
    write_wav(tmp_path / "long.wav", 22050 * 3)
    write_wav(tmp_path / "short.wav", 1102)
    write_wav(tmp_path / "tiny.wav", 441)
    return tmp_path


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_sound(case, sounds):
    setup, body = CASES[case]
    if "mp3" in case:
        if shutil.which("ffmpeg") is None:
            pytest.skip("needs ffmpeg")
        # Larger than the bytes a stream sound keeps of what it read last,
        # so its stream is read while it plays.
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(sounds / "long.wav"), "-ar", "44100",
                        "-b:a", "320k", str(sounds / "long.mp3")], check=True)
    r = run_case(PRELUDE + setup + body, cwd=sounds, timeout=90)
    assert r.stdout.strip().endswith("ok"), r.stdout + r.stderr
