"""drelres streams from Python: the types, the stream manager, archives and
streams written by scripts."""
import os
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
