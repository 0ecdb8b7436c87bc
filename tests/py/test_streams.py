"""drelres streams from Python: the types, the stream manager, archives and
streams written by scripts."""
import os
import subprocess
import sys
import zipfile

import pytest

import drel
import drelres


@pytest.fixture
def inside(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def data(buf):
    return bytes(buf)


def test_types_in_order_and_enums():
    names = [n for n in drelres.__dict__ if n in ("SeekDir", "Mode", "IStream", "IStreamManager")]
    assert names == ["SeekDir", "Mode", "IStream", "IStreamManager"]
    assert issubclass(drelres.IStream, drel.IObject)
    assert issubclass(drelres.IStreamManager, drel.IObject)
    assert (drelres.SeekDir.FROM_BEG, drelres.SeekDir.FROM_CUR, drelres.SeekDir.FROM_END) == (0, 1, 2)
    assert [int(getattr(drelres.Mode, n)) for n in ("OPEN_READ", "OPEN_WRITE", "OPEN_APPEND", "OPEN_CREATE")] == [0, 1, 2, 3]
    assert drelres.StreamManager() == drelres.StreamManager()


def test_read_write_seek_from_python(inside):
    sm = drelres.StreamManager()
    buf = sm.CreateStreamBuffer()
    assert isinstance(buf, drel.IByteSeq)
    w = sm.OpenStream("out.bin", drelres.Mode.OPEN_WRITE)
    buf.Resize(3)
    buf[0], buf[1], buf[2] = 65, 66, 67
    assert w.Write(buf)
    assert not (inside / "out.bin").exists()  # in place once the stream ends
    assert w.Close() and not w.Close()
    assert (inside / "out.bin").read_bytes() == b"ABC"
    r = sm.OpenStream("out.bin", drelres.Mode.OPEN_READ)
    assert r.size == 3
    assert r.Read(buf, 2) and data(buf) == b"AB"
    assert not r.Write(buf)
    assert not r.Read(buf, 2 ** 32 - 1)  # a huge length is refused without allocating
    assert data(buf) == b"C"
    assert r.Seek(-3, drelres.SeekDir.FROM_END) and r.pos == 0
    assert not r.Seek(0, 7)  # any integer is accepted as a direction
    r.pos = 1
    assert r.pos == 1
    assert sm.OpenStream("missing", 0) is None
    assert sm.OpenStream("out.bin", drelres.Mode.OPEN_APPEND) is None


def test_archive_entries_from_python(inside):
    os.makedirs("data")
    with zipfile.ZipFile("data/ui.tl", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("button.png", b"tl\nbutton")
    sm = drelres.StreamManager()
    buf = sm.CreateStreamBuffer()
    s = sm.OpenStream("data/ui/button.png", 0)
    assert s.size == 9
    assert s.ReadLine(buf) and data(buf) == b"tl" and s.pos == 3
    assert not s.Seek(-1, drelres.SeekDir.FROM_END)
    assert s.Seek(1, drelres.SeekDir.FROM_BEG) and s.Read(buf, 1) and data(buf) == b"l"
    assert sm.OpenStream("data\\ui\\button.png", 0) is not None


def read_all(sm, path):
    s = sm.OpenStream(path, drelres.Mode.OPEN_READ)
    if s is None:
        return None
    buf = sm.CreateStreamBuffer()
    s.Read(buf, s.size)
    return data(buf)


def test_directory_made_after_its_archive_opened_comes_first(inside):
    # The directory was missing when its archive opened; once it is on disk,
    # its files are found again and win over the archive's entries.
    with zipfile.ZipFile("late.zip", "w") as z:
        z.writestr("ui/a.txt", b"archive")
    sm = drelres.StreamManager()
    assert read_all(sm, "late/ui/a.txt") == b"archive"
    os.makedirs("late/ui")
    (inside / "late/ui/a.txt").write_bytes(b"disk")
    (inside / "late/ui/b.txt").write_bytes(b"only on disk")
    assert read_all(sm, "late/ui/a.txt") == b"disk"
    assert read_all(sm, "late/ui/b.txt") == b"only on disk"
    w = sm.OpenStream("late/ui/c.txt", drelres.Mode.OPEN_WRITE)
    buf = sm.CreateStreamBuffer()
    buf.Resize(1)
    buf[0] = 67
    assert w.Write(buf)
    del w
    assert read_all(sm, "late/ui/c.txt") == b"C"
    # Gone again: the archive serves the path once more.
    for name in ("a.txt", "b.txt", "c.txt"):
        os.remove("late/ui/" + name)
    os.rmdir("late/ui")
    os.rmdir("late")
    assert read_all(sm, "late/ui/a.txt") == b"archive"
    assert read_all(sm, "late/ui/b.txt") is None


def test_doubled_slash_names_the_directory_before_it(inside):
    # "dbl//b.txt" has one candidate directory, "dbl", with the entry
    # "/b.txt"; hidden archives "dbl/.tl" or "dbl/.zip" are never tried.
    os.makedirs("dbl")
    with zipfile.ZipFile("dbl/.zip", "w") as z:
        z.writestr("b.txt", b"hidden")
    with zipfile.ZipFile("dbl.zip", "w") as z:
        z.writestr("/b.txt", b"slash entry")
        z.writestr("b.txt", b"plain entry")
    sm = drelres.StreamManager()
    assert read_all(sm, "dbl//b.txt") == b"slash entry"
    assert read_all(sm, "dbl/b.txt") == b"plain entry"


class ScriptStream(drelres.IStream):
    """A stream of the script's own: a fixed text."""

    def __init__(self, text):
        drelres.IStream.__init__(self)
        self.text = text
        self._pos = 0

    def Read(self, buf, n):
        part = self.text[self._pos:self._pos + n]
        buf.Resize(len(part))
        for i, b in enumerate(part):
            buf[i] = b
        self._pos += len(part)
        return len(part) == n

    def ReadLine(self, buf):
        return False

    def Write(self, buf):
        return False

    def Seek(self, offset, direction):
        if direction != 0:
            return False
        self._pos = offset
        return True

    @property
    def size(self):
        return len(self.text)

    @property
    def pos(self):
        return self._pos

    @pos.setter
    def pos(self, v):
        self._pos = v


def test_script_stream_in_the_cache(inside):
    sm = drelres.StreamManager()
    mine = ScriptStream(b"hello")
    sm.CacheStream(mine, "virtual/file.txt")
    s = sm.OpenStream("virtual/file.txt", drelres.Mode.OPEN_WRITE)  # the cache comes first
    assert s is mine
    buf = sm.CreateStreamBuffer()
    assert s.Read(buf, 4) and data(buf) == b"hell"
    sm.UncacheStream(mine)
    assert sm.OpenStream("virtual/file.txt", 0) is None
    with pytest.raises(TypeError):
        sm.CacheStream(buf, "x")


class ScriptManager(drelres.IStreamManager):
    def __init__(self):
        drelres.IStreamManager.__init__(self)
        self.opened = []

    def CreateStreamBuffer(self):
        return drelres.StreamManager().CreateStreamBuffer()

    def AddSearchPath(self, path):
        pass

    def OpenStream(self, path, mode):
        self.opened.append((path, int(mode)))
        return ScriptStream(b"from script")

    def CacheStream(self, stream, path):
        pass

    def UncacheStream(self, stream):
        pass


def test_script_stream_manager_is_a_native_object():
    m = ScriptManager()
    # Calling through the native wrapper of the base type reaches the script.
    s = drelres.IStreamManager.OpenStream(m, "a/b", drelres.Mode.OPEN_READ)
    assert m.opened == [("a/b", 0)]
    assert s.size == 11


# Deflated entries whose local and central headers declare far more bytes than
# their data inflates to (120): the deflate data is followed by filler, so the
# declared size stays within what that much deflate data could produce.
LIAR_PAYLOAD = bytes(range(7, 127))
LIARS = {  # name: (compressed length, declared size)
    "x.tga": (1 << 20, 10 ** 9), "x.mng": (1 << 20, 10 ** 9), "x.rle": (1 << 20, 10 ** 9),
    "x.evb": (1 << 20, 10 ** 9), "x.wav": (1 << 20, 10 ** 9), "raw.bin": (1 << 20, 10 ** 9),
    "raw2g.bin": ((2 << 20) + (64 << 10), 2_100_000_000),
}


def write_liar_zip(path):
    import struct
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = packer.compress(LIAR_PAYLOAD) + packer.flush()
    crc = zlib.crc32(LIAR_PAYLOAD)
    body, central = bytearray(), bytearray()
    for name, (packed, declared) in LIARS.items():
        n = name.encode()
        at = len(body)
        sizes = struct.pack("<III", crc, packed, declared)
        body += struct.pack("<IHHHHH", 0x04034b50, 20, 0, 8, 0, 0) + sizes + struct.pack("<HH", len(n), 0) + n
        body += deflated + b"\x5a" * (packed - len(deflated))
        central += struct.pack("<IHHHHHH", 0x02014b50, 20, 20, 0, 8, 0, 0) + sizes
        central += struct.pack("<HHHHHII", len(n), 0, 0, 0, 0, 0, at) + n
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(LIARS), len(LIARS), len(central), len(body), 0)
    with open(path, "wb") as f:
        f.write(body + central + end)


@pytest.fixture(scope="module")
def liar_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("liars")
    write_liar_zip(d / "pk.zip")
    return d


LIAR_PRELUDE = """
import os, resource, sys
import drel, drelres, drelgraphics as g, drelevents as ev, drelsound as snd
PAYLOAD = bytes(range(7, 127))
sm = drelres.StreamManager()
rm = drelres.ResourceManager()
for h in (g.TargaHandler(), g.MngHandler(), g.RleHandler(), ev.EvbHandler(), snd.WavHandler()):
    rm.RegisterFormatHandler(h)
def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
"""


def run_in(directory, code):
    r = subprocess.run([sys.executable, "-c", LIAR_PRELUDE + code], cwd=directory,
                       capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy"))
    assert r.returncode == 0, r.stderr[-3000:]
    return r.stdout


# What a read of an entry whose size is a lie costs is what its data holds:
# each load below once zero-filled a buffer of the declared size first. Each
# runs in a process of its own, since the peak of a process only rises.
@pytest.mark.parametrize("case", [
    "assert rm.Load('pk/x.tga') is None",
    "assert rm.Load('pk/x.mng') is None",
    "assert rm.Load('pk/x.rle') is None",
    "assert rm.Load('pk/x.evb') is None",
    "assert rm.Load('pk/x.wav') is None",
    "s = sm.OpenStream('pk/raw.bin', 0); buf = sm.CreateStreamBuffer()\n"
    "assert s.size == 10 ** 9 and not s.Read(buf, s.size) and bytes(buf) == PAYLOAD",
    "s = sm.OpenStream('pk/raw2g.bin', 0); buf = drel.System().CreateByteSeq()\n"
    "assert s.size == 2_100_000_000 and not s.Read(buf, s.size) and bytes(buf) == PAYLOAD",
])
def test_entry_declaring_more_than_it_holds_costs_what_it_holds(liar_dir, case):
    out = run_in(liar_dir, "sm.OpenStream('pk/raw.bin', 0)  # the archive's directory is read before\n"
                 "before = peak()\n" + case + "\nprint(peak() - before)\n")
    assert int(out) < 64 << 20, case


# A preload takes memory as the entry's bytes arrive, never its declared size
# up front: under a limit of address space far below that size the preload
# is made and ends served null, as a truncated file's does.
def test_preload_of_an_entry_declaring_more_than_it_holds(liar_dir):
    run_in(liar_dir, """
import re
vm = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) << 10
resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20), resource.RLIM_INFINITY))
for finish in ("process", "load"):
    h = rm.Preload("pk/x.tga")
    assert h is not None, finish
    rm.ProcessPreloading()
    if finish == "load":
        assert rm.Load("pk/x.tga") is None
    while rm.NumPreloadElements():
        rm.ProcessPreloading()
    assert h.GetResource() is None
""")
