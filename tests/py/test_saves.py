"""Saves that fail keep the file they would have replaced.

Every writer (the PNG, MNG, run-length and TGA handlers, the resource
manager, the evb handler, the XML writer and a plain stream) saves over a
good file while something goes wrong: a bad input, a script's part that
raises, holds a zero byte or has the wrong type, a value or name that XML
cannot hold, a read-only folder, a full disk. The good file keeps its
bytes, nothing is left beside it, and the save reports the failure. A save
where nothing goes wrong replaces the file and leaves nothing beside it
either; so does one still open when the program ends."""
import gc
import os
import random
import struct
import subprocess

import pytest

import drelevents as ev
import drelgraphics as g
import drelres
import drelxml
from hostile_kit import run_case

PF = g.PixelFormat
OLD = b"the good file, saved before\n" * 4
FILL = 20000  # bytes of every payload: more than the disk has left, and than the good file frees


def failing(kind):
    """What a script's part gives for a failure kind."""
    if kind == "raises":
        raise RuntimeError("a script's part failed")
    return {"zero": "bad\0name", "wrong-type": 5, "lone-surrogate": "bad\ud800name"}[kind]


def noise_image(width=64, height=64):
    """Opaque pixels no compressor shrinks much (64 x 64: 16 KiB)."""
    img = g.GraphicsSystem().CreateImage(width, height, PF.PXL_A8R8G8B8)
    data = img.imgData
    rnd = random.Random(7)
    for i in range(len(data)):
        data[i] = 255 if i % 4 == 3 else rnd.getrandbits(8)
    return img


class ScriptLayer(g.IImageLayer):
    """A script's layer whose name fails as `kind` says (None: it does not)."""

    def __init__(self, image, kind=None):
        g.IImageLayer.__init__(self)
        self._image, self.kind = image, kind

    @property
    def image(self):
        return self._image

    @image.setter
    def image(self, value):  # an rle save puts the compressed image here
        self._image = value

    pos = property(lambda self: None)
    imageFlags = property(lambda self: 0)
    size = property(lambda self: 40)
    name = property(lambda self: failing(self.kind) if self.kind else "script")


def animation(tmp_path, *layers):
    """An animation of one frame holding the given layers."""
    (tmp_path / "one.anim").write_text("<anim><frame/></anim>")
    anim = g.IImageAnim(g.AnimHandler().Load(str(tmp_path / "one.anim")))
    frame_layers = anim.frames[0].layers
    for layer in layers:
        frame_layers += layer
    return anim


class ScriptElement(drelxml.IElement):
    """A script's element whose name fails as `kind` says (None: it does not)."""

    def __init__(self, kind=None, **attrs):
        drelxml.IElement.__init__(self)
        self.kind = kind
        self._attrs = drelxml.XmlSystem().CreateAttrSeq()
        for k, v in attrs.items():
            a = drelxml.XmlSystem().CreateAttr()
            a.name, a.value = k, v
            self._attrs += a

    name = property(lambda self: failing(self.kind) if self.kind else "item")
    attrs = property(lambda self: self._attrs)


EVT = """<event_stream>
  <classes>
    <classdef name="stream" value="7"><eventdef name="conditional" value="1"/></classdef>
    <classdef name="game" value="10000"><eventdef name="hit" value="1"/></classdef>
  </classes>
  <event><timestamp value="0"/><eventClass value="game"/><eventType value="hit"/><say text="%s"/></event>
  <event><timestamp value="1"/><eventClass value="stream"/><eventType value="conditional"/>
    <code><raise e="hit"/><event name="hit"><eventClass value="game"/><eventType value="hit"/></event></code></event>
</event_stream>
"""


# Each writer: (file name, {failure: save(tmp_path, path, failure) -> result}).
# The inputs are made before the folder turns read-only or full.

def png_save(via_manager):
    def prepare(tmp_path, failure):
        if failure == "bad":
            # A8 cannot be written; a palette image without a palette makes
            # libpng fail after the header.
            img = g.GraphicsSystem().CreateImage(4, 4, PF.PXL_A8 if via_manager else PF.PXL_PAL8)
        else:
            img = noise_image()
        if not via_manager:
            return lambda path: g.PngHandler().Save(img, path)

        def save(path):
            rm = drelres.ResourceManager()
            rm.RegisterFormatHandler(g.PngHandler())
            try:
                return rm.Save(img, path)
            finally:
                rm.UnregisterFormatHandler("png")

        return save
    return prepare


def anim_save(handler):
    def prepare(tmp_path, failure):
        layers = [ScriptLayer(noise_image())]
        if failure == "bad":
            # mng: wider than a load would take; rle: a format it cannot compress.
            bad = (g.GraphicsSystem().CreateImage(65536, 1, PF.PXL_LUM8) if handler == "mng"
                   else g.GraphicsSystem().CreateImage(8, 8, PF.PXL_R5G6B5))
            layers.append(ScriptLayer(bad))
        elif failure in ("raises", "zero", "wrong-type"):
            layers.append(ScriptLayer(noise_image(4, 4), failure))
        anim = animation(tmp_path, *layers)
        h = g.MngHandler() if handler == "mng" else g.RleHandler()
        return lambda path: h.Save(anim, path)
    return prepare


def evb_prepare(tmp_path, failure):
    (tmp_path / "s.evt").write_text(EVT % ("x" * FILL))
    stream = ev.IEventStream(ev.EvtHandler().Load(str(tmp_path / "s.evt")))
    entries = list(stream.events)
    if failure == "bad":
        # A code block that is no longer the module's own bytes.
        entries[1].eventData[0].attrs[0] = drelxml.XmlSystem().CreateAttr()
    elif failure in ("raises", "zero", "wrong-type"):
        entries[0].eventData[0] = ScriptElement(failure)
    return lambda path: ev.EvbHandler().Save(stream, path)


# A player's name the XML writer cannot write as XML: a control character,
# a character XML leaves out, bytes that are not UTF-8 (a surrogate's
# encoding among them).
NOT_XML = {"backspace": "Bob\x08", "escape": "\x1b", "U+FFFE": "\ufffe",
           "not-utf8": b"Jos\xe9", "surrogate": b"\xed\xa0\x80"}


def xml_prepare(tmp_path, failure):
    root = drelxml.XmlSystem().CreateElement()
    root.name = "saved game" if failure == "bad-name" else "root"
    attrs = {"text": "y" * FILL}
    if failure in NOT_XML:
        attrs["player"] = NOT_XML[failure]
    item = ScriptElement(failure if failure in SCRIPT_PARTS + ("lone-surrogate",) else None, **attrs)

    def save(path):
        w = drelxml.XmlSystem().CreateXmlWriter()
        try:
            if not w.Open(path):
                return False
            if failure != "no-element":  # a document of no element is no XML
                w.PushContext(root)
                w.WriteElement(item)
            if failure == "two-roots":  # nor is one of two outermost elements
                w.PopContext()
                w.PushContext(root)
            return w.Close()
        finally:
            del w  # a writer dropped after its element raised: released as a script drops it

    return save


def stream_prepare(tmp_path, failure):
    sm = drelres.StreamManager()
    buf = sm.CreateStreamBuffer()
    buf.Resize(FILL)

    def save(path):
        s = sm.OpenStream(path, drelres.Mode.OPEN_WRITE)
        if s is None:
            return False
        return s.Write(buf) or s.Close()  # a failed Write, then Close, both give False

    return save


def tga_prepare(tmp_path, failure):
    img = noise_image(4, 4)
    return lambda path: g.TargaHandler().Save(img, path)  # never saves


SCRIPT_PARTS = ("raises", "zero", "wrong-type")
DISK = ("read-only", "full-disk")
WRITERS = {
    "png": ("keep.png", png_save(False), ("none", "bad") + DISK),
    "resource-manager": ("keep.png", png_save(True), ("none", "bad") + DISK),
    "mng": ("keep.mng", anim_save("mng"), ("none", "bad") + SCRIPT_PARTS + DISK),
    "rle": ("keep.rle", anim_save("rle"), ("none", "bad") + SCRIPT_PARTS + DISK),
    "tga": ("keep.tga", tga_prepare, ("bad",)),
    "evb": ("keep.evb", evb_prepare, ("none", "bad") + SCRIPT_PARTS + DISK),
    "xml-writer": ("keep.xml", xml_prepare,
                   ("none",) + SCRIPT_PARTS + ("lone-surrogate", "bad-name", "no-element", "two-roots") + tuple(NOT_XML) + DISK),
    "stream": ("keep.bin", stream_prepare, ("none",) + DISK),
}
RAISED = {"raises": RuntimeError, "zero": ValueError, "wrong-type": TypeError, "lone-surrogate": UnicodeEncodeError}


class Folder:
    """The folder saved into: a plain one, or a 200 KiB tmpfs (as root) that
    turns read-only or is filled to the last page."""

    def __init__(self, path, failure):
        self.path, self.failure, self.mounted = path, failure, False
        path.mkdir()
        if failure not in DISK:
            return
        if os.geteuid() != 0:
            if failure == "full-disk":
                pytest.skip("a full disk is a 200 KiB tmpfs, which only root can mount")
            return  # a folder without write permission stands in for a read-only one
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=200k", "tmpfs", str(path)],
                           capture_output=True, text=True)
        if r.returncode != 0:
            pytest.skip("cannot mount a tmpfs here: " + r.stderr.strip())
        self.mounted = True

    def spoil(self):
        """Turns the folder read-only, or fills it, with the good file in it."""
        if self.failure == "read-only":
            if self.mounted:
                subprocess.run(["mount", "-o", "remount,ro", str(self.path)], check=True)
            else:
                os.chmod(self.path, 0o555)
        elif self.failure == "full-disk":
            with open(self.path / "filler", "wb", buffering=0) as f:
                with pytest.raises(OSError):
                    while True:
                        f.write(b"\0" * 4096)

    def close(self):
        gc.collect()  # no stream may still hold a file in the folder
        if self.mounted:
            if subprocess.run(["umount", str(self.path)]).returncode != 0:
                subprocess.run(["umount", "-l", str(self.path)])
        elif self.failure == "read-only":
            os.chmod(self.path, 0o755)


@pytest.mark.parametrize("writer,failure", [(w, f) for w, (_, _, fs) in WRITERS.items() for f in fs])
def test_a_failed_save_keeps_the_old_file(tmp_path, writer, failure):
    name, prepare, _ = WRITERS[writer]
    save = prepare(tmp_path, failure)
    folder = Folder(tmp_path / "disk", failure)
    try:
        target = folder.path / name
        target.write_bytes(OLD)
        folder.spoil()
        left = sorted(os.listdir(folder.path))
        if failure in RAISED:
            with pytest.raises(RAISED[failure]):
                save(str(target))
        else:
            assert save(str(target)) == (failure == "none")
        assert sorted(os.listdir(folder.path)) == left  # nothing beside it
        assert (target.read_bytes() == OLD) is (failure != "none")
    finally:
        folder.close()


def test_an_animation_saved_as_rle_then_as_mng_keeps_its_images(tmp_path):
    # Saving as rle compresses the layers in place; the mng save after it
    # writes their pixels decoded. A 32-bit layer with transparent,
    # translucent and opaque runs, and a palettised one whose transparent
    # index is the palette's first entry with alpha 0.
    tga = struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, 4, 32, 0, 0, 4, 1, 8, 0x20)
    entries = [0xFF102030, 0x00405060, 0x80708090, 0xFFA0B0C0]
    (tmp_path / "p.tga").write_bytes(tga + b"".join(struct.pack("<I", e) for e in entries) + bytes([0, 1, 2, 3]))
    palette = g.IImage(g.TargaHandler().Load(str(tmp_path / "p.tga"))).palette
    gs = g.GraphicsSystem()
    argb = gs.CreateImage(6, 2, PF.PXL_A8R8G8B8)
    pixels = [0x00FFFFFF, 0x00123456, 0xFF010203, 0xFF010203, 0x80FFEEDD, 0xFF0A0B0C,
              0xFF0A0B0C, 0xFF0A0B0C, 0x7F000000, 0x00000000, 0xFFFFFFFF, 0x01020304]
    for i, p in enumerate(pixels):
        for k in range(4):
            argb.imgData[i * 4 + k] = (p >> (8 * k)) & 0xFF
    pal8 = gs.CreateImage(5, 1, PF.PXL_APAL8)
    for i, index in enumerate([0, 1, 1, 3, 2]):
        pal8.imgData[i] = index
    anim = animation(tmp_path, ScriptLayer(argb), ScriptLayer(pal8))
    anim.palette = palette

    assert g.RleHandler().Save(anim, str(tmp_path / "a.rle"))
    packed = [g.ICompressedImage(l.image) for l in anim.frames[0].layers]
    assert None not in packed
    assert g.MngHandler().Save(anim, str(tmp_path / "a.mng"))

    rle = g.IImageAnim(g.RleHandler().Load(str(tmp_path / "a.rle")))
    assert [g.ICompressedImage(l.image).compressedSize for l in rle.frames[0].layers] == \
        [c.compressedSize for c in packed]
    mng = g.IImageAnim(g.MngHandler().Load(str(tmp_path / "a.mng")))
    back = list(mng.frames[0].layers)
    assert len(back) == 2
    decoded = [p if p >> 24 else 0 for p in pixels]  # transparent pixels lose their colour bits
    data = back[0].image.imgData
    assert [struct.unpack_from("<I", bytes(data[i * 4:i * 4 + 4]))[0] for i in range(12)] == decoded
    data = back[1].image.imgData
    assert [data[i] for i in range(5)] == [0, 1, 1, 3, 2]


def test_a_write_stream_left_open_is_put_in_place_at_exit(tmp_path):
    # A stream nobody releases (leaked here on purpose) still puts its file
    # in place when the program ends, as its bytes went straight into the
    # file when it was written in place.
    (tmp_path / "kept.bin").write_bytes(OLD)
    run_case("""
        import ctypes, sys
        import drelres
        sm = drelres.StreamManager()
        s = sm.OpenStream(sys.argv[1], drelres.Mode.OPEN_WRITE)
        buf = sm.CreateStreamBuffer()
        buf.Resize(3)
        buf[0], buf[1], buf[2] = 110, 101, 119
        assert s.Write(buf)
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(s))
    """, tmp_path / "kept.bin")
    assert (tmp_path / "kept.bin").read_bytes() == b"new"
    assert os.listdir(tmp_path) == ["kept.bin"]


def test_a_save_begun_after_the_exit_hooks_leaves_the_old_file(tmp_path):
    # A script's exit callback registered before the engine was imported
    # runs after the engine's exit hooks: a stream or writer it opens and
    # never lets go of is never ended, so its target stays as it was, and
    # nothing is left beside it.
    (tmp_path / "kept.bin").write_bytes(OLD)
    (tmp_path / "kept.xml").write_bytes(OLD)
    run_case("""
        import atexit, ctypes, sys

        def late_save():
            import drelres, drelxml
            sm = drelres.StreamManager()
            s = sm.OpenStream(sys.argv[1], drelres.Mode.OPEN_WRITE)
            buf = sm.CreateStreamBuffer()
            buf.Resize(3)
            assert s.Write(buf)
            w = drelxml.XmlSystem().CreateXmlWriter()
            e = drelxml.XmlSystem().CreateElement()
            e.name = "save"
            assert w.Open(sys.argv[2]) and w.PushContext(e)
            for kept in (s, w):
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))

        atexit.register(late_save)
        import drelres
        drelres.StreamManager()
    """, tmp_path / "kept.bin", tmp_path / "kept.xml")
    assert (tmp_path / "kept.bin").read_bytes() == OLD
    assert (tmp_path / "kept.xml").read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == ["kept.bin", "kept.xml"]


# A save still open in an XML writer when the program ends, however it ends
# and whichever program runs it: its end tags are written before the file
# takes the old one's place, also for a writer nobody ever releases (leaked
# here on purpose). A document dropped (an element raised, or a value XML
# cannot hold was refused) leaves the old file.
LEFT_OPEN = """
import ctypes, sys
import drelxml
path, ending, document = sys.argv[1:]
xs = drelxml.XmlSystem()

def element(name, **attrs):
    e = xs.CreateElement()
    e.name = name
    for k, v in attrs.items():
        a = xs.CreateAttr()
        a.name, a.value = k, v
        e.attrs += a
    return e

class Failing(drelxml.IElement):
    @property
    def name(self):
        raise RuntimeError("a script's part failed")
    attrs = property(lambda self: None)

w = xs.CreateXmlWriter()
assert w.Open(path)
w.PushContext(element("save"))
w.PushContext(element("player"))
for k in range(3):
    w.WriteElement(element("item%d" % k))
if document == "refused":
    assert w.WriteElement(element("name", text="Bob\\x08")) == 0
elif document == "raised":
    try:
        w.WriteElement(Failing())
        raise AssertionError("the save went on")
    except RuntimeError:
        pass
if ending == "leaked":
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(w))
elif ending == "sys.exit":
    sys.exit(3)
elif ending == "error":
    raise ValueError("the game broke")
"""
ENDINGS = {"end": 0, "leaked": 0, "sys.exit": 3, "error": 1}


@pytest.mark.parametrize("host", ["python3", "drel-run"])
@pytest.mark.parametrize("ending,document", [(e, "whole") for e in ENDINGS] + [("end", "raised"),
                                                                             ("leaked", "refused")])
def test_a_writer_left_open_at_exit_ends_its_document_first(tmp_path, ending, document, host):
    program = os.environ.get("DREL_RUN") if host == "drel-run" else None
    if host == "drel-run" and not program:
        pytest.skip("host program not built")
    target = tmp_path / "keep.xml"
    target.write_bytes(OLD)
    run_case(LEFT_OPEN, target, ending, document, program=program, returncode=ENDINGS[ending])
    if document != "whole":
        assert target.read_bytes() == OLD
    else:
        assert target.read_bytes() == (b'<?xml version="1.0" encoding="utf-8" ?>\n\n<save>\n\t<player>\n'
                                       b'\t\t<item0/>\n\t\t<item1/>\n\t\t<item2/>\n\t</player>\n</save>\n')
        parser = drelxml.Parser()
        assert parser.ParseFile(str(target)) == 1, parser.errorString
    assert os.listdir(tmp_path) == ["keep.xml"]


# A save the parent has under way when it forks: the child's exit (its exit
# hook, the release of the writer and the stream) and the child's own Write
# and Close leave the parent's file alone. The target keeps its old bytes
# until the parent finishes: a failed save keeps them, a good one gives True.
FORKED = """
import os, sys
import drelres, drelxml
path, writer, outcome = sys.argv[1], sys.argv[2], sys.argv[3]
folder, old = os.path.dirname(path), open(path, "rb").read()
sm = drelres.StreamManager()
buf = sm.CreateStreamBuffer()
buf.Resize(3)
buf[0], buf[1], buf[2] = 110, 101, 119
xs = drelxml.XmlSystem()

def element(name):
    e = xs.CreateElement()
    e.name = name
    return e

class Failing(drelxml.IElement):
    @property
    def name(self):
        raise RuntimeError("a script's part failed")
    attrs = property(lambda self: None)

if writer == "stream":
    s = sm.OpenStream(path, drelres.Mode.OPEN_WRITE)
    assert s.Write(buf)
else:
    w = xs.CreateXmlWriter()
    assert w.Open(path)
    w.PushContext(element("root"))
    w.WriteElement(element("first"))
pid = os.fork()
if pid == 0:
    if writer == "stream":
        assert not s.Write(buf) and not s.Close()
    sys.exit(0)
assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
assert open(path, "rb").read() == old
if outcome == "fails":
    try:
        w.WriteElement(Failing())
        raise AssertionError("the save went on")
    except RuntimeError:
        pass
    del w
    assert open(path, "rb").read() == old
elif writer == "stream":
    assert s.Write(buf) and s.Close()
    assert open(path, "rb").read() == b"newnew"
else:
    w.WriteElement(element("second"))
    assert w.Close()
    text = open(path).read()
    assert "<first" in text and "<second" in text and text.rstrip().endswith("</root>"), text
assert os.listdir(folder) == [os.path.basename(path)], os.listdir(folder)
"""


@pytest.mark.parametrize("writer,outcome", [("stream", "good"), ("xml-writer", "good"), ("xml-writer", "fails")])
def test_a_forked_childs_exit_leaves_the_parents_save_alone(tmp_path, writer, outcome):
    target = tmp_path / "keep.xml"
    target.write_bytes(OLD)
    run_case(FORKED, target, writer, outcome)


# A save under way on a thread of its own when the program ends. One that a
# thread still running is in the middle of (a daemon thread, which the
# interpreter stops next: it waits between two writes, or inside a script
# element the writer reads) is dropped, and the old file stays, as when the
# process ends with os._exit. One that a thread left open and then ended
# (code that is done with it) is finished, as its release would finish it.
AT_EXIT_ON_A_THREAD = """
import sys, threading
import drelres, drelxml
path, writer, who, ending = sys.argv[1:]
sm, xs = drelres.StreamManager(), drelxml.XmlSystem()
saving, never = threading.Event(), threading.Event()
left = []

def element(name):
    e = xs.CreateElement()
    e.name = name
    return e

class Waiting(drelxml.IElement):
    @property
    def name(self):
        saving.set()
        never.wait()
    attrs = property(lambda self: None)

def save():
    if writer == "stream":
        s = sm.OpenStream(path, drelres.Mode.OPEN_WRITE)
        buf = sm.CreateStreamBuffer()
        buf.Resize(4)
        for k in range(3):
            for i, c in enumerate(b"new%d" % k):
                buf[i] = c
            assert s.Write(buf)
        left.append(s)
    else:
        w = xs.CreateXmlWriter()
        assert w.Open(path) and w.PushContext(element("save"))
        for k in range(3):
            assert w.WriteElement(element("item%d" % k))
        left.append(w)
        if who == "daemon-in-element":
            w.WriteElement(Waiting())
    if who != "ended":
        saving.set()
        never.wait()

thread = threading.Thread(target=save, daemon=who != "ended")
thread.start()
if who == "ended":
    thread.join()
else:
    saving.wait()
if ending == "sys.exit":
    sys.exit(0)
"""


@pytest.mark.parametrize("host", ["python3", "drel-run"])
@pytest.mark.parametrize("writer,who,ending", [
    ("xml-writer", "daemon", "end"), ("xml-writer", "daemon-in-element", "sys.exit"), ("stream", "daemon", "sys.exit"),
    ("xml-writer", "ended", "sys.exit"), ("stream", "ended", "end")])
def test_a_save_left_open_on_a_thread_at_exit_is_finished_only_when_that_thread_ended(tmp_path, writer, who, ending,
                                                                                      host):
    program = os.environ.get("DREL_RUN") if host == "drel-run" else None
    if host == "drel-run" and not program:
        pytest.skip("host program not built")
    target = tmp_path / "keep.xml"
    target.write_bytes(OLD)
    run_case(AT_EXIT_ON_A_THREAD, target, writer, who, ending, program=program, timeout=60)
    if who != "ended":
        assert target.read_bytes() == OLD
    elif writer == "stream":
        assert target.read_bytes() == b"new0new1new2"
    else:
        assert target.read_bytes() == (b'<?xml version="1.0" encoding="utf-8" ?>\n\n<save>\n\t<item0/>\n\t<item1/>\n'
                                       b'\t<item2/>\n</save>\n')
    assert os.listdir(tmp_path) == ["keep.xml"]
