"""Scripts as a buggy or hostile game maker writes them, against the display
side of drelgraphics, drelfont and drelsprite: hostile values everywhere,
script objects that change what native code holds locked, calls back into a
render target from inside its own operations, several Python threads on one
target, threads still drawing when the program exits, and a child forked
while the display or the sound runs that exits. Each runs in a
process of its own: the faults they guard against crash the process."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from hostile_kit import run_case

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
import os, sys, threading, time
os.environ.setdefault("SDL_VIDEODRIVER", "dummy")
os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
os.environ.setdefault("CUPS_SERVER", "/nonexistent/drel-cups.sock")
import drel, drelgraphics as g
PF = g.PixelFormat
gs = g.GraphicsSystem()
def new_target():
    return gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(64, 48, PF.PXL_X8R8G8B8), 0, 1)
# A 64x48 A8R8G8B8 image of a script's own bytes.
class ScriptImage(g.IImage):
    def __init__(self):
        g.IImage.__init__(self)
        self._d = drel.System().CreateByteSeq()
        self._d.Resize(64 * 48 * 4)
    width = property(lambda s: 64)
    height = property(lambda s: 48)
    stride = property(lambda s: 256)
    pixelFmt = property(lambda s: PF.PXL_A8R8G8B8)
    imgData = property(lambda s: s._d)
    palette = property(lambda s: None)
"""


def run(code, *args, timeout=120):
    return run_case(PRELUDE + textwrap.dedent(code), *args, timeout=timeout).stdout


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_values_everywhere(seed):
    r = subprocess.run([sys.executable, os.path.join(HERE, "hostile_sweep.py"), str(seed), "40"],
                       capture_output=True, text=True, env=dict(os.environ, SDL_VIDEODRIVER="dummy"), timeout=300)
    assert r.returncode == 0 and r.stdout.strip().endswith("survived"), (r.returncode, r.stderr[-3000:])


# A script image that grows its byte sequence past its storage (which moves
# it) whenever native code reads any of its attributes, and counts the
# growths the sequence refused. Where native code draws the image itself
# (an image's Copy, a cursor), it locks the bytes and then reads the stride
# and the palette: those growths must be refused, and the pixels drawn are
# the image's. Where it goes by the image interfaces (Composite, a frame, a
# page), a script's object answers none and is never drawn: at most its
# size and format are read, never its bytes, and nothing of it is locked,
# so every growth succeeds.
GROWER = """
class Grower(g.IImage):
    def __init__(self):
        g.IImage.__init__(self)
        self._d = drel.System().CreateByteSeq()
        self._d.Resize(64 * 64 * 4)
        for i in range(0, 64 * 64 * 4, 4):
            self._d[i], self._d[i + 3] = 0xFF, 0xFF  # opaque blue
        self.bytes_read = self.grown = self.refused = 0
    def grow(self, value):
        n = len(self._d)
        self._d.Resize(n + 4)
        if len(self._d) == n:
            self.refused += 1
        else:
            self.grown += 1
        return value
    width = height = property(lambda s: s.grow(64))
    stride = property(lambda s: s.grow(256))
    pixelFmt = property(lambda s: s.grow(PF.PXL_A8R8G8B8))
    palette = property(lambda s: s.grow(None))
    @property
    def imgData(self):
        self.bytes_read += 1
        return self.grow(self._d)
img = Grower()
case = sys.argv[1]
whole = g.Rect(0, 0, 64, 48)
for _ in range(3):
    if case == "copy":
        dst = gs.CreateImage(64, 48, PF.PXL_A8R8G8B8)
        dst.Copy(img, whole, whole)
        data = dst.imgData
        assert all(data[k] == 0xFF and data[k + 1] == 0 and data[k + 3] == 0xFF
                   for k in range(0, len(data), 4 * 61)), "the copy is not the image's"
    elif case == "cursor":
        new_target().SetCursor(1, 1, img)
    elif case == "composite":
        gs.CreateImage(64, 48, PF.PXL_A8R8G8B8).Composite(img, 0.5, whole, whole)
    elif case == "frame":
        t = new_target()
        t.RenderBegin(1)
        t.RenderImage(img, 0.5, whole, whole)
        t.RenderEnd()
    elif case == "print":
        t = gs.primaryPrintDev.CreateRenderTarget()
        t.RenderImage(img, 0.5, whole, whole)
        t.RenderEnd()
drawn = case in ("copy", "cursor")
assert (img.bytes_read > 0) == drawn and (img.refused > 0) == drawn, (img.bytes_read, img.refused)
assert (img.grown > 0) == (case != "composite"), img.grown
# Outside a lock the sequence grows as before.
n = len(img._d)
img._d.Resize(n + 10)
assert len(img._d) == n + 10
print("ok")
"""


@pytest.mark.parametrize("case", ["copy", "cursor", "composite", "frame", "print"])
def test_locked_bytes_stay_put(case):
    assert run(GROWER, case).strip() == "ok"


def test_calls_back_into_a_target_during_composition():
    out = run("""
        t = new_target()
        plain = gs.CreateImage(8, 8, PF.PXL_A8R8G8B8)
        seen = []
        class Meddler(ScriptImage):
            @property
            def pixelFmt(self):
                # Read during composition: what is queued goes to no frame;
                # the frame and mode operations are refused.
                t.RenderImage(plain, 0.5, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
                seen.append((t.RenderEnd(), t.RenderBegin(1)))
                t.mode = g.TargetType.TARGET_FULL_SCREEN
                return PF.PXL_A8R8G8B8
        m = Meddler()
        for _ in range(3):
            assert t.RenderBegin(1)
            t.RenderImage(m, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
            t.RenderImage(m, 1.0, g.Rect(-10, 3, -64, 48), g.Rect(0, 0, 64, 48))
            assert t.RenderEnd() == 1
        assert seen and set(seen) == {(0, 0)}, seen
        assert t.mode == g.TargetType.TARGET_WINDOWED
        print("ok")
    """)
    assert out.strip() == "ok"


THREADS = """
sys.setswitchinterval(1e-6)
case = sys.argv[1]
t = new_target()
plain = gs.CreateImage(64, 48, PF.PXL_X8R8G8B8)
class Slow(ScriptImage):
    @property
    def imgData(self):
        sum(range(2000))  # lets other threads in
        return self._d
slow = Slow()
stop = time.time() + 1.5
def frames():
    while time.time() < stop:
        t.RenderBegin(1)
        t.RenderImage(slow, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
        t.RenderImage(plain, 1.0, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
        t.RenderEnd()
def meddle():
    i = 0
    while time.time() < stop:
        i += 1
        if case == "mode":
            t.mode = g.TargetType(2 if t.mode == 1 else 1)
        elif case == "frames":
            frames()
        elif case == "cursor":
            t.SetCursor(0, 0, slow if i % 2 else None)
            t.SetCursorByID(i % 3)
threads = [threading.Thread(target=frames)] + [threading.Thread(target=meddle) for _ in range(2)]
for th in threads:
    th.start()
for th in threads:
    th.join()
print("ok")
"""


@pytest.mark.parametrize("case", ["mode", "frames", "cursor"])
def test_one_target_from_several_threads(case):
    assert run(THREADS, case).strip() == "ok"


def test_threads_that_make_their_first_targets_at_once():
    # The first target starts the display thread: the others wait for it
    # to start instead of for each other.
    out = run("""
        barrier = threading.Barrier(4)
        made = []
        def make():
            barrier.wait()
            made.append(new_target() is not None)
        threads = [threading.Thread(target=make) for _ in range(4)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        print(made)
    """, timeout=60)
    assert out.strip() == str([True] * 4)


AT_EXIT = """
case = sys.argv[1]
t = new_target()
img = gs.CreateImage(64, 48, PF.PXL_A8R8G8B8)
def loop():
    i = 0
    while True:
        i += 1
        if case == "mode":
            t.mode = g.TargetType(1 + i % 2)
        elif case == "frames":
            t.RenderBegin(1)
            t.RenderImage(img, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
            t.RenderEnd()
        else:
            u = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(32, 32, PF.PXL_R5G6B5), 0, 1)
            if u is None:
                continue
            u.SetCursor(0, 0, img)
            del u
for _ in range(2):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("ok")
"""


@pytest.mark.parametrize("case", ["mode", "frames", "targets"])
def test_daemon_threads_drawing_at_exit(case):
    # The display stops at exit while the threads use it: nothing of a
    # target may be freed under them, and they must not be unwound through
    # native frames.
    for _ in range(3):
        assert run(AT_EXIT, case).strip() == "ok"


def test_a_fifo_is_refused_without_waiting_for_a_writer(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    out = run("""
        import drelsprite as sp
        path = sys.argv[1]
        print(new_target().LoadCursorFile(path, 1), sp.BinkHandler().Load(path))
    """, fifo, timeout=60)
    assert out.split() == ["0", "None"]


# A child forked while the display thread or the sound system runs (a sample
# playing), or while a video decoded by threads plays, exits: its exit
# leaves the parent's display thread, windows, mixer, device and decoder
# threads alone (they are not in the child) and ends at once; the parent
# then draws, restarts the sound system and plays as before. The video's
# children draw it first (a child decodes no frame of it). A child forked
# while another thread, let through the target's frame gate, waits for the
# interpreter lock draws and changes the target's mode: the gate is free in
# it, since no thread holds the gate while it waits for that lock.
# Children forked while another thread makes the first target, and so holds
# the display's start lock while the display thread starts, exit: the lock
# is free in them. A child that starts and joins threads of its own exits
# too: its exit lets go of the parent's display thread without a call on it
# (the child may have given that thread's descriptor to one of its own).
FORKED_EXIT = """
import wave
kind = sys.argv[1]
def child():
    pass
def reap(pid):
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        raise AssertionError("the child did not end")
    assert os.waitstatus_to_exitcode(status) == 0, status
if kind == "starting":
    made = []
    maker = threading.Thread(target=lambda: made.append(new_target()))
    maker.start()
    while maker.is_alive():
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        reap(pid)
    maker.join()
    t = made[0]
    img = gs.CreateImage(64, 48, PF.PXL_A8R8G8B8)
if kind in ("display", "gate", "threads"):
    t = new_target()
    img = gs.CreateImage(64, 48, PF.PXL_A8R8G8B8)
if kind == "gate":
    sys.setswitchinterval(1.0)
    waiting = threading.Event()
    def other():
        waiting.set()
        t.RenderBegin(1)  # waits at the gate, which the main thread holds
        t.RenderImage(img, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
        t.RenderEnd()
    other_thread = threading.Thread(target=other)
    class Starter(ScriptImage):
        @property
        def pixelFmt(self):
            # Read while the frame is composed, inside the gate.
            if not waiting.is_set():
                other_thread.start()
                waiting.wait()
                time.sleep(0.1)  # the other thread reaches the gate meanwhile
            return PF.PXL_A8R8G8B8
    assert t.RenderBegin(1)
    t.RenderImage(Starter(), 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
    assert t.RenderEnd()
    until = time.monotonic() + 0.05
    while time.monotonic() < until:  # the other thread is let through, then waits for the interpreter lock
        pass
    def child():
        t.RenderBegin(1)
        t.RenderImage(img, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
        t.RenderEnd()
        t.mode = g.TargetType.TARGET_FULL_SCREEN
elif kind == "threads":
    def child():
        workers = [threading.Thread(target=sum, args=(range(1000),)) for _ in range(8)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
elif kind == "video":
    import drelres, drelsprite as sp
    t = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(640, 480, PF.PXL_X8R8G8B8), 0, 1)
    camera = gs.CreateCamera()
    camera.target = t
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(sp.BinkHandler())
    v = sp.IVideoElement(rm.Load(os.path.join(os.getcwd(), "clip.da2")))
    v.Run(None)
    def child(first=10):
        for i in range(3):
            v.time = (first + i + 0.5) / 25  # due at once
            assert t.RenderBegin(0)
            v.Render(camera)
            assert t.RenderEnd()
    child(0)
else:
    import drelsound
    path = os.path.join(os.getcwd(), "beep.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(bytes(22050 * 2))
    system = drelsound.SoundSystem()
    manager = drelsound.SoundManager()
    s = manager.LoadSound(path, 0)
    s.Run(None)
    assert system.soundHandle != 0 and s.isPlaying
# The display thread takes its queue's lock again and again: a fork may
# fall while it holds it, so the display's children are many.
for _ in range(20 if kind == "display" else 5 if kind == "threads" else 3 if kind == "video" else 1):
    pid = os.fork()
    if pid == 0:
        child()
        sys.exit(0)
    reap(pid)
if kind == "gate":
    other_thread.join()
if kind in ("display", "gate", "starting", "threads"):
    t.RenderBegin(1)
    t.RenderImage(img, 0.5, g.Rect(0, 0, 64, 48), g.Rect(0, 0, 64, 48))
    t.RenderEnd()
    assert new_target() is not None
elif kind == "video":
    child(20)
    assert v.isPlaying
else:
    system.flags = 1
    assert system.soundHandle != 0
    s = manager.LoadSound(path, 0)
    s.Run(None)
    assert s.isPlaying
print("ok")
"""


@pytest.mark.parametrize("kind", ["display", "gate", "starting", "threads", "sound", "video"])
def test_a_forked_child_that_exits_leaves_the_parents_display_and_sound(kind, tmp_path):
    if kind == "video":
        # 640x480 with sound: its decoder runs threads of its own.
        if shutil.which("ffmpeg") is None:
            pytest.skip("needs the ffmpeg command")
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=640x480:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050", "-t", "2", "-c:v", "mpeg4",
                        "-c:a", "pcm_s16le", "-f", "avi", str(tmp_path / "clip.da2")], check=True)
    assert run_case(PRELUDE + textwrap.dedent(FORKED_EXIT), kind, cwd=tmp_path).stdout.strip() == "ok"
