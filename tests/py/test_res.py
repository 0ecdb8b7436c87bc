"""drelres resources from Python: the types, the resource manager with
handlers, resources and sinks written by scripts, the cache messages,
preloading, and resource events through the event manager."""
import subprocess
import sys

import pytest

import drel
import drelres
from drelres import ResourceNotification as RN

ORDER = ["CloneType", "ResourcePriority", "ResourceFlags", "IResource", "IResourceFormatHandler",
         "ResourceNotification", "IResourceNotificationSink", "IPreloadHandle", "IResourceManager",
         "SeekDir", "Mode", "IStream", "IStreamManager"]


class PyResource(drelres.IResource):
    # Declared in the class so the instance values shadow the native accessors.
    locator = ""
    size = 0
    priority = drelres.ResourcePriority.PRIORITY_DEFAULT

    def __init__(self, rm, locator, data):
        drelres.IResource.__init__(self)
        self.rm = rm
        self.locator = locator
        self.data = data
        self.size = len(data)
        rm.Notify(self, RN.RES_CREATED)  # the script holds it already

    def Clone(self, kind):
        clone = PyResource(self.rm, self.locator, self.data)
        clone.clone_of = self
        return clone

    def free(self):
        self.rm.Notify(self, RN.RES_FREED)


class PyHandler(drelres.IResourceFormatHandler):
    format = "pyr"

    def __init__(self, rm):
        drelres.IResourceFormatHandler.__init__(self)
        self.rm = rm
        self.loads = []
        self.saved = []
        self.after_read = None  # what the game does once the stream is read

    def Load(self, locator):
        self.loads.append(locator)
        sm = drelres.StreamManager()
        s = sm.OpenStream(locator, drelres.Mode.OPEN_READ)
        if s is None:
            return None
        buf = sm.CreateStreamBuffer()
        if s.size and not s.Read(buf, s.size):
            return None
        if self.after_read:
            self.after_read(locator)
        return PyResource(self.rm, locator, bytes(buf))

    def LoadStream(self, locator):
        return None

    def Save(self, res, locator):
        self.saved.append((res.locator, locator))
        return 1


class Sink(drelres.IResourceNotificationSink):
    def __init__(self, log, name, fail=False):
        drelres.IResourceNotificationSink.__init__(self)
        self.log, self.name, self.fail = log, name, fail

    def Notify(self, res, code):
        self.log.append((self.name, res.locator, int(code)))
        if self.fail:
            raise ValueError("sink " + self.name + " failed")


@pytest.fixture
def rm(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    m = drelres.ResourceManager()
    assert m is not None
    m.verboseOutput = 0
    h = PyHandler(m)
    assert m.RegisterFormatHandler(h)
    yield m, h
    m.FlushPreloadQueue()
    m.UnregisterFormatHandler("pyr")
    m.verboseOutput = 1


def test_types_in_order_enums_and_component():
    assert [n for n in drelres.__dict__ if n in ORDER] == ORDER
    for n in ("IResource", "IResourceFormatHandler", "IResourceNotificationSink", "IPreloadHandle",
              "IResourceManager"):
        assert issubclass(getattr(drelres, n), drel.IObject)
    assert [int(v) for v in (drelres.CloneType.CLONE_STATE, drelres.CloneType.CLONE_DATA)] == [0, 1]
    assert int(drelres.ResourcePriority.PRIORITY_HIGHEST) == 4
    assert (drelres.ResourceFlags.RESFLAG_MODIFIED, drelres.ResourceFlags.RESFLAG_SUBOBJECT) == (1, 2)
    assert [int(getattr(RN, n)) for n in ("RES_CREATED", "RES_PRIORITY_CHANGED", "RES_MODIFIED",
                                          "RES_STORAGE_MODIFIED", "RES_FREED")] == [0, 1, 2, 3, 4]
    m = drelres.ResourceManager()
    assert m == drelres.ResourceManager()
    assert m.verboseOutput == 1
    m.verboseOutput = 2
    assert m.verboseOutput == 1
    m.verboseOutput = 0
    assert m.verboseOutput == 0
    m.verboseOutput = 1


def test_python_handler_serves_load_and_the_cache_prints(rm, capfd):
    m, h = rm
    (open("a.pyr", "wb")).write(b"hello")
    m.verboseOutput = 1
    held = m.cacheBytes  # what earlier tests' resources still hold in the shared manager
    first = m.Load("a.pyr")
    assert isinstance(first, PyResource) and first.data == b"hello"
    second = m.Load("a.pyr")
    assert second is not first and second.locator == "a.pyr"
    assert h.loads == ["a.pyr"]
    assert m.cacheBytes == held + 5
    second.free()
    assert capfd.readouterr().out == ("CResourceManager found resource a.pyr in cache\n"
                                      "Removing a.pyr from cache\n")
    assert m.Load("a.pyr") is not None and h.loads == ["a.pyr", "a.pyr"]
    assert m.Load("a.PYR") is None and m.Load("nothing.pyr") is None
    assert m.Save(first, "out.pyr") and h.saved == [("a.pyr", "out.pyr")]
    assert not m.Save(first, "out.png")
    first.free()
    capfd.readouterr()


def test_python_sinks_hear_created_modified_freed_and_a_failing_one_stops_nothing(rm, monkeypatch):
    m, _ = rm
    log, unraisable = [], []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u))
    sinks = [Sink(log, "a"), Sink(log, "bad", fail=True), Sink(log, "c")]
    for s in sinks:
        m.Advise(s)
    try:
        r = PyResource(m, "", b"xyz")
        m.Notify(r, RN.RES_MODIFIED)
        r.free()
    finally:
        for s in sinks:
            m.Unadvise(s)
    codes = [(n, c) for n, _, c in log]
    assert codes == [(n, c) for c in (0, 2, 4) for n in ("a", "bad", "c")]
    assert len(unraisable) == 3
    assert all(isinstance(u.exc_value, ValueError) for u in unraisable)
    log.clear()
    m.Notify(PyResource(m, "", b""), RN.RES_MODIFIED)
    assert log == []


def test_sinks_unadvising_and_advising_during_notify(rm):
    m, _ = rm
    log = []

    class Once(Sink):
        def Notify(self, res, code):
            Sink.Notify(self, res, code)
            m.Unadvise(self)

    once, after = Once(log, "once"), Sink(log, "after")
    m.Advise(once)
    m.Advise(after)
    r = PyResource(m, "", b"")
    m.Notify(r, RN.RES_MODIFIED)
    m.Unadvise(after)
    assert [(n, c) for n, _, c in log] == [("once", 0), ("after", 0), ("after", 2)]

    # A sink that unadvises one entry of a sink advised twice and advises a
    # new one: the removed entry is not called in that round, the other entry
    # is, and the new sink hears from the next notification on.
    log.clear()
    late = Sink(log, "late")

    class Editor(Sink):
        def Notify(self, res, code):
            Sink.Notify(self, res, code)
            if code == RN.RES_MODIFIED:
                m.Unadvise(twice)
                m.Advise(late)

    editor, twice = Editor(log, "editor"), Sink(log, "twice")
    for s in (editor, twice, twice):
        m.Advise(s)
    try:
        m.Notify(r, RN.RES_MODIFIED)
        m.Notify(r, RN.RES_STORAGE_MODIFIED)
    finally:
        for s in (editor, twice, late):
            m.Unadvise(s)
    assert [(n, c) for n, _, c in log] == [("editor", 2), ("twice", 2),
                                           ("editor", 3), ("twice", 3), ("late", 3)]


def test_preload_steps_and_load_finishing_a_queued_preload(rm):
    m, h = rm
    open("big.pyr", "wb").write(bytes(range(256)) * 39 + b"0123456789abcdef")  # 10000 bytes
    handle = m.Preload("big.pyr")
    assert isinstance(handle, drelres.IPreloadHandle)
    seen = []
    for _ in range(3):
        m.ProcessPreloading()
        seen.append((m.NumPreloadElements(), handle.isLoaded))
    assert seen == [(1, 0), (1, 0), (0, 1)]
    res = handle.GetResource()
    assert res.size == 10000 and res.data == open("big.pyr", "rb").read()
    res.free()

    h2 = m.Preload("big.pyr")
    m.ProcessPreloading()
    loaded = m.Load("big.pyr")
    assert h2.GetResource() is loaded and m.NumPreloadElements() == 0
    loaded.free()

    assert m.Preload("missing.pyr") is None
    h3 = m.Preload("big.pyr")
    m.FlushPreloadQueue()
    assert m.NumPreloadElements() == 0 and h3.GetResource() is None


class ProxyStream(drelres.IStream):
    """A script's stream over a file stream; on_read runs first in Read."""

    def __init__(self, path, on_read):
        drelres.IStream.__init__(self)
        self.inner = drelres.StreamManager().OpenStream(path, drelres.Mode.OPEN_READ)
        self.on_read = on_read

    def Read(self, buf, n):
        if self.on_read:
            f, self.on_read = self.on_read, None
            f()
        return self.inner.Read(buf, n)

    size = property(lambda self: self.inner.size)


@pytest.mark.parametrize("during_read", ["load", "flush", "step"])
def test_preload_finished_or_flushed_from_its_own_read(rm, during_read):
    # The preloaded stream's Read finishes the preload through Load, flushes
    # the queue or steps it again: the handle is served once, with what Load
    # gave, and a flushed one never.
    m, h = rm
    open("p.pyr", "wb").write(b"0123456789")
    sm = drelres.StreamManager()
    loaded = []
    act = {"load": lambda: loaded.append(m.Load("p.pyr")),
           "flush": m.FlushPreloadQueue,
           "step": m.ProcessPreloading}[during_read]
    proxy = ProxyStream("p.pyr", act)
    sm.CacheStream(proxy, "p.pyr")
    try:
        handle = m.Preload("p.pyr")
    finally:
        sm.UncacheStream(proxy)
    m.ProcessPreloading()
    assert m.NumPreloadElements() == 0
    if during_read == "load":
        assert handle.GetResource() is loaded[0] and h.loads == ["p.pyr"]
    elif during_read == "flush":
        assert handle.GetResource() is None and h.loads == []
    else:
        served = handle.GetResource()
        assert served is not None and not hasattr(served, "clone_of") and h.loads == ["p.pyr"]
    if handle.GetResource() is not None:
        handle.GetResource().free()


class WritingStream(drelres.IStream):
    """A script's stream over bytes that puts them into the buffer it is
    handed by items, by a slice, or appended after a Resize(0)."""

    def __init__(self, data, style, size=None):
        drelres.IStream.__init__(self)
        self.data, self.style, self.at = data, style, 0
        self._size = len(data) if size is None else size

    def Read(self, buf, n):
        if self.style == "raises":
            raise OSError("the disk went away")
        part = self.data[self.at:self.at + n]
        if self.style == "items":
            buf.Resize(len(part))
            for i, b in enumerate(part):
                buf[i] = b
        else:
            seq = drel.System().CreateByteSeq()
            seq.Resize(len(part))
            for i, b in enumerate(part):
                seq[i] = b
            buf.Resize(len(part) if self.style == "slice" else 0)
            if self.style == "slice":
                buf[0:len(part)] = seq
            else:
                buf += seq
        self.at += len(part)
        return len(part) == n

    size = property(lambda self: self._size)


@pytest.mark.parametrize("style", ["items", "slice", "append"])
def test_preload_of_a_script_stream(rm, style):
    # Read in pieces of 4096 bytes, each written by the script into the
    # window the buffer offers; the handle gets what Load makes of them.
    m, h = rm
    data = bytes(range(256)) * 39 + b"0123456789abcdef"
    sm = drelres.StreamManager()
    stream = WritingStream(data, style)
    sm.CacheStream(stream, "script.pyr")
    try:
        handle = m.Preload("script.pyr")
        steps = 0
        while m.NumPreloadElements():
            m.ProcessPreloading()
            steps += 1
    finally:
        sm.UncacheStream(stream)
    res = handle.GetResource()
    assert (steps, handle.isLoaded, handle.failed) == (3, 1, 0)
    assert res.data == data and h.loads == ["script.pyr"]
    res.free()


@pytest.mark.parametrize("meanwhile", ["nothing", "uncaches its stream", "caches another"])
@pytest.mark.parametrize("how", ["steps", "Load"])
@pytest.mark.parametrize("own", ["script", "native"])
def test_a_served_preload_leaves_the_stream_the_game_cached(rm, own, how, meanwhile):
    # The game cached a stream of its own under a name that is also a disk
    # file: a preload of the name, served by its steps or by a Load after
    # one step, reads the game's bytes, and the stream cache holds the
    # game's stream under the name afterwards, not the disk file. What the
    # game changes there while the handler loads stays: its stream
    # uncached, or another one cached.
    m, h = rm
    game = bytes(range(256)) * 34 + b"x" * 160  # 8864 bytes
    open("music.pyr", "wb").write(b"disk" * 1000)
    open("own.bin", "wb").write(game)
    sm = drelres.StreamManager()
    stream = WritingStream(game, "items") if own == "script" else sm.OpenStream("own.bin", drelres.Mode.OPEN_READ)
    other = WritingStream(b"other", "items")
    sm.CacheStream(stream, "music.pyr")
    if meanwhile == "uncaches its stream":
        h.after_read = lambda locator: sm.UncacheStream(stream)
    elif meanwhile == "caches another":
        h.after_read = lambda locator: sm.CacheStream(other, locator)
    res = None
    try:
        handle = m.Preload("music.pyr")
        m.ProcessPreloading()
        if how == "Load":
            res = m.Load("music.pyr")
        while m.NumPreloadElements():
            m.ProcessPreloading()
        if how == "steps":
            res = handle.GetResource()
        assert handle.GetResource() is res and res.data == game
        again = sm.OpenStream("music.pyr", drelres.Mode.OPEN_READ)
        if meanwhile == "uncaches its stream":
            assert again is not None and again.size == 4000  # the disk file
        elif meanwhile == "caches another":
            assert again is other
        else:
            assert again is not None and again.size == len(game)
            if own == "script":
                assert again is stream
            else:
                assert again.Seek(0, drelres.SeekDir.FROM_BEG)
                buf = sm.CreateStreamBuffer()
                assert again.Read(buf, len(game)) and bytes(buf) == game
    finally:
        h.after_read = None
        sm.UncacheStream(stream)
        sm.UncacheStream(other)
        if res is not None:
            res.free()


# A preload that cannot be served: the handle says so (failed), and with
# verboseOutput on stderr tells why.
@pytest.mark.parametrize("case,why", [
    ("short", "cannot preload short.pyr: its stream delivered 5000 of its 10000 bytes"),
    ("raises", "cannot preload raises.pyr: its stream's Read raised"),
    ("unserved", "cannot preload x.nohandler: no handler serves its extension"),
    ("refused", "cannot preload none.pyr: its handler made no resource of it"),
    ("flushed", None),
    ("missing", "cannot preload missing.pyr: it cannot be opened"),
])
def test_preload_that_cannot_be_served(rm, capfd, case, why):
    m, h = rm
    sm = drelres.StreamManager()
    stream = None
    if case in ("short", "raises"):
        stream = WritingStream(b"x" * 5000, "raises" if case == "raises" else "items", size=10000)
        sm.CacheStream(stream, case + ".pyr")
    open("x.nohandler", "wb").write(b"1234")
    open("none.pyr", "wb").write(b"")  # the handler makes nothing of an empty file
    h.Load = lambda locator: None if locator == "none.pyr" else PyHandler.Load(h, locator)
    locator = {"short": "short.pyr", "raises": "raises.pyr", "unserved": "x.nohandler", "refused": "none.pyr",
               "flushed": "x.nohandler", "missing": "missing.pyr"}[case]
    for verbose in (1, 0):
        m.verboseOutput = verbose
        if stream:
            stream.at = 0
        capfd.readouterr()
        handle = m.Preload(locator)
        if case == "missing":
            assert handle is None
        elif case == "flushed":
            m.FlushPreloadQueue()
        else:
            while m.NumPreloadElements():
                if case == "raises":
                    with pytest.raises(OSError):
                        m.ProcessPreloading()
                else:
                    m.ProcessPreloading()
        if handle is not None:
            assert (handle.isLoaded, handle.failed, handle.GetResource()) == (0, 1, None)
        err = capfd.readouterr().err
        assert err == ("CResourceManager " + why + "\n" if why and verbose else ""), case
    if stream:
        sm.UncacheStream(stream)


# A level's worth of queued preloads under a low limit of open files, in a
# process of its own: waiting preloads of disk files hold no descriptor, so
# every one is served and the game's own files still open; archive entries
# share their archive's. A file removed or replaced while its preload waits
# fails that preload alone, and one queued under a relative path is found
# after the game changed its folder.
PRELOADS_UNDER_A_FILE_LIMIT = r"""
import os, resource, sys, zipfile
import drelres

LIMIT, DISK, ENTRIES = 64, 1000, 100
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, hard))
os.makedirs("lvl/sub")
os.chdir("lvl")
want = {}
for i in range(DISK):
    want["f%d.pyr" % i] = b"disk %d " % i * (1 + i % 50)
    open("f%d.pyr" % i, "wb").write(want["f%d.pyr" % i])
with zipfile.ZipFile("pk.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(ENTRIES):
        want["pk/e%d.pyr" % i] = b"entry %d " % i * (1 + i % 30)
        z.writestr("e%d.pyr" % i, want["pk/e%d.pyr" % i])


class Handler(drelres.IResourceFormatHandler):
    format = "pyr"

    def Load(self, locator):
        sm = drelres.StreamManager()
        s = sm.OpenStream(locator, drelres.Mode.OPEN_READ)
        buf = sm.CreateStreamBuffer()
        if s is None or (s.size and not s.Read(buf, s.size)):
            return None
        return Resource(locator, bytes(buf))

    def LoadStream(self, locator):
        return None

    def Save(self, res, locator):
        return 0


class Resource(drelres.IResource):
    locator = ""
    size = 0

    def __init__(self, locator, data):
        drelres.IResource.__init__(self)
        self.locator, self.data, self.size = locator, data, len(data)

    def Clone(self, kind):
        return Resource(self.locator, self.data)


rm = drelres.ResourceManager()
rm.RegisterFormatHandler(Handler())
fds = len(os.listdir("/proc/self/fd"))
handles = {name: rm.Preload(name) for name in want}
assert None not in handles.values()
assert len(os.listdir("/proc/self/fd")) <= fds + 1  # the archive
own = [open("f%d.pyr" % i, "rb") for i in range(LIMIT // 2)]
os.remove("f5.pyr")
open("new.pyr", "wb").write(b"replaced")
os.replace("new.pyr", "f6.pyr")
early = rm.Load("f900.pyr")  # finishes its queued preload
os.chdir("sub")
while rm.NumPreloadElements():
    rm.ProcessPreloading()
failed = sorted(n for n, h in handles.items() if h.failed)
wrong = [n for n, h in handles.items() if not h.failed and h.GetResource().data != want[n]]
print(failed, wrong, handles["f900.pyr"].GetResource() is early, len(own))
"""


def test_preloads_under_a_low_limit_of_open_files(tmp_path):
    out = subprocess.run([sys.executable, "-c", PRELOADS_UNDER_A_FILE_LIMIT], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "['f5.pyr', 'f6.pyr'] [] True 32"
    gone = "its file was gone, replaced or could not be opened again when its turn came"
    assert sorted(out.stderr.splitlines()) == ["CResourceManager cannot preload f%d.pyr: %s" % (i, gone)
                                               for i in (5, 6)]


EVENTS = ("<event_stream><classes><classdef name='game' value='10000'><eventdef name='hit' value='1'/>"
          "</classdef></classes><event><timestamp value='0.5'/><eventClass value='game'/>"
          "<eventType value='hit'/><value value='0.25'/></event></event_stream>")


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    """A file of every kind the system's handlers load, on disk and one in
    an archive standing in for a directory."""
    import os
    import shutil
    import struct
    import wave
    import zipfile
    os.environ.setdefault("SDL_AUDIODRIVER", "dummy")
    import drelevents as ev
    import drelgraphics as g
    import drelsound
    import drelsprite as sp
    d = tmp_path_factory.mktemp("kinds")
    handlers = [g.PngHandler(), g.TargaHandler(), g.AnimHandler(), g.MngHandler(), g.RleHandler(),
                ev.EvtHandler(), ev.EvbHandler(), sp.BinkHandler()]
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(handlers[0])  # the animation's layers load their image through it
    gs = g.GraphicsSystem()
    image = gs.CreateImage(4, 3, g.PixelFormat.PXL_A8R8G8B8)
    image.Fill(g.Color(1, 0.5, 0, 1), g.Rect(0, 0, 4, 3))
    assert g.PngHandler().Save(image, str(d / "a.png"))
    (d / "a.tga").write_bytes(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 1, 32, 0x28) +
                              bytes([1, 2, 3, 255, 4, 5, 6, 128]))
    layer = "<layer><name value='body'/><offset x='{}' y='0'/><resource filename='{}'/></layer>"
    frames = "".join("<frame>" + layer.format(x, d / "a.png") + "</frame>" for x in (0, 2))
    (d / "a.anim").write_text("<anim>" + frames + "</anim>")
    anim = g.AnimHandler().Load(str(d / "a.anim"))
    assert g.IImageAnim(anim).frames[1].layers[0].image is not None
    assert g.MngHandler().Save(anim, str(d / "a.mng")) and g.RleHandler().Save(anim, str(d / "a.rle"))
    (d / "a.evt").write_text(EVENTS)
    assert ev.EvbHandler().Save(ev.EvtHandler().Load(str(d / "a.evt")), str(d / "a.evb"))
    with wave.open(str(d / "a.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(22050)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 2000 - 1000) for i in range(4410)))
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-y", "-i", str(d / "a.wav"), str(d / "a.mp3")],
                       check=True)
        subprocess.run([ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                        "-frames:v", "5", "-c:v", "mpeg4", str(d / "a.avi")], check=True)
        (d / "a.avi").rename(d / "a.da2")
    with zipfile.ZipFile(d / "pk.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.evt", EVENTS)
        z.writestr("a.anim", "<anim>" + frames + "</anim>")
    rm.UnregisterFormatHandler("png")
    drelsound.SoundSystem()  # registers the WAV and MP3 handlers

    def describe(r):
        """What tells one load of a kind from another."""
        for kind, what in ((g.IImage, lambda i: (i.width, i.height, bytes(i.imgData))),
                           (g.IImageAnim, lambda a: [(f.pos.x, [(l.name, l.pos.x, l.image.width) for l in f.layers])
                                                       for f in a.frames]),
                           (ev.IEventStream, lambda s: [(e.timestamp, e.event.eventClass, e.event.eventType,
                                                         e.event.value) for e in s.events]),
                           (drelsound.ISound, lambda s: round(s.duration, 4)),
                           (sp.IVideoElement, lambda v: (v.rate, v.duration))):
            try:
                return what(kind(r))
            except TypeError:
                continue
        raise AssertionError(r)

    return d, handlers, describe


KINDS = ["a.png", "a.tga", "a.anim", "a.mng", "a.rle", "a.evt", "a.evb", "a.wav", "a.mp3", "a.da2",
         "pk/a.evt", "pk/a.anim"]


@pytest.mark.parametrize("name", KINDS)
def test_every_kind_preloads_what_load_gives(rm, kinds, capfd, name):
    # The preload builds the resource from its bytes in memory (not from the
    # cache) and gives what Load gives from the file.
    m, _ = rm
    d, handlers, describe = kinds
    if not (d / name).exists() and not name.startswith("pk/"):
        pytest.skip("needs the ffmpeg command")
    for handler in handlers:
        m.RegisterFormatHandler(handler)
    try:
        locator = str(d / name)
        loaded = m.Load(locator)
        assert loaded is not None
        expected = describe(loaded)
        del loaded  # out of the cache
        m.verboseOutput = 1
        capfd.readouterr()
        handle = m.Preload(locator)
        while m.NumPreloadElements():
            m.ProcessPreloading()
        out, err = capfd.readouterr()
        assert "in cache" not in out and err == ""
        assert (handle.isLoaded, handle.failed) == (1, 0)
        assert describe(handle.GetResource()) == expected
    finally:
        for handler in handlers:
            m.UnregisterFormatHandler(handler.format)


# Archives of stored entries, "good" and "bad": in bad.zip one byte of each
# entry differs from what its CRC-32 was taken over (a digit of the evt and
# the anim, the last pixel or sample of the image and the sound), so only
# the read that reaches an entry's end can tell.
DAMAGED = {"a.tga": -1, "a.wav": -1, "a.evt": "0.25", "a.anim": "x='2'", "a.pyr": 0}


@pytest.fixture(scope="module")
def damaged_archives(kinds):
    import struct
    import zipfile
    d = kinds[0]
    for archive in ("good", "bad"):
        with zipfile.ZipFile(d / (archive + ".zip"), "w", zipfile.ZIP_STORED) as z:
            for name in DAMAGED:
                data = b"bytes of a script's resource" if name == "a.pyr" else (d / name).read_bytes()
                z.writestr(name, data)
    raw = bytearray((d / "bad.zip").read_bytes())
    with zipfile.ZipFile(d / "good.zip") as z:
        for info in z.infolist():
            at = DAMAGED[info.filename]
            data = z.read(info)
            if isinstance(at, str):
                at = data.index(at.encode()) + len(at) - 2  # a digit: 2 becomes 3
            at %= len(data)
            name_len, extra_len = struct.unpack_from("<HH", raw, info.header_offset + 26)
            raw[info.header_offset + 30 + name_len + extra_len + at] ^= 1
    (d / "bad.zip").write_bytes(bytes(raw))
    return d


@pytest.mark.parametrize("how", ["Load", "Preload", "Load finishing a preload"])
@pytest.mark.parametrize("name", list(DAMAGED))
def test_a_damaged_archive_entry_is_never_a_resource(rm, kinds, damaged_archives, capfd, name, how):
    m, _ = rm
    d, handlers, _ = kinds
    for handler in handlers:
        m.RegisterFormatHandler(handler)
    m.verboseOutput = 1
    try:
        for archive in ("good", "bad"):
            locator = str(d / archive / name)
            handle = None
            capfd.readouterr()
            if how == "Load":
                res = m.Load(locator)
            else:
                handle = m.Preload(locator)
                if how == "Preload":
                    while m.NumPreloadElements():
                        m.ProcessPreloading()
                    res = handle.GetResource()
                else:
                    res = m.Load(locator)
            err = capfd.readouterr().err
            if archive == "good":
                assert res is not None and (handle is None or (handle.isLoaded, handle.failed) == (1, 0)), err
            else:
                assert res is None, (locator, how)
                if handle is not None:
                    assert (handle.isLoaded, handle.failed) == (0, 1)
                    assert "cannot preload %s: its stream reported a failed read" % locator in err, err
            del res, handle
    finally:
        for handler in handlers:
            m.UnregisterFormatHandler(handler.format)
        m.verboseOutput = 0


def test_resource_events_reach_a_python_receiver_through_the_loop(rm):
    ev = pytest.importorskip("drelevents")
    m, _ = rm
    em = ev.EventManager()
    src = em.GetEventSource(ev.EEventClass.CLASS_RESOURCE, 0)
    assert src is not None and src.description == "ResourceManager" and src.handled
    seen, ticks = [], []

    class R(ev.IEventReciever):
        def Raise(self, e):
            seen.append((e.eventClass, e.eventType, e.value, e.elementID))
            em.StopEventLoop()
            return ev.ERecieverReturn.EVENT_NOT_HANDLED

    class Guard(ev.IEventReciever):
        def Raise(self, e):
            ticks.append(1)
            if len(ticks) >= 100:
                em.StopEventLoop()
            return ev.ERecieverReturn.EVENT_NOT_HANDLED

    classes = drel.System().CreateUInt32Seq()
    classes += ev.EEventClass.CLASS_RESOURCE
    r = R()
    em.RegisterEventReciever(classes, r)
    t = em.CreateTimer()
    t.tickFrequency = -1.0
    t.eventReciever = Guard()
    em.InstallTimer(t)
    try:
        em.FlushEventQueue()
        src.QueueBufferedEvents()  # earlier tests' events
        em.FlushEventQueue()
        res = PyResource(m, "", b"")
        em.StartEventLoop()
    finally:
        em.UninstallTimer(t)
        em.UnregisterEventReciever(r)
    assert seen == [(6, 0, 1.0, 0)]


def test_attribute_setters_validate(rm):
    m, _ = rm
    with pytest.raises(TypeError):
        m.verboseOutput = "yes"
    m.verboseOutput = 2**40
    assert m.verboseOutput == 1
    m.verboseOutput = 0

    class Bare(drelres.IResource):
        pass  # priority stays the native accessor, which checks its value

    r = Bare()
    with pytest.raises(TypeError, match="ResourcePriority"):
        r.priority = 2


@pytest.mark.parametrize("first", ["drelres", "drelevents"])
def test_managers_create_each_other_in_a_fresh_process(first):
    pytest.importorskip("drelevents")
    make = {"drelres": "m = drelres.ResourceManager()\nem = ev.EventManager()\n",
            "drelevents": "em = ev.EventManager()\nm = drelres.ResourceManager()\n"}[first]
    code = ("import drelres, drelevents as ev\n" + make +
            "s = em.GetEventSource(ev.EEventClass.CLASS_RESOURCE, 0)\n"
            "print(s is not None and s == m and s.handled == 1 and s.description == 'ResourceManager')\n"
            "print(em.GetEventSource(ev.EEventClass.CLASS_RESOURCE, 1) is None)\n")
    if first == "drelres":  # drelres alone brings the events module up
        code = "import sys, drelres\nm0 = drelres.ResourceManager()\nassert 'drelevents' in sys.modules\n" + code
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]
