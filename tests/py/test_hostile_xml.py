"""drelxml against hostile scripts: a writer used from inside its own
operations, through a script element's name, attributes or attribute value,
and through the Write of a script stream it writes to. Each case runs in a
process of its own (hostile_kit), so that a crash fails only that case."""
import textwrap

import pytest

from hostile_kit import run_case

PRELUDE = """
import contextlib, os, sys
import drelres, drelxml
X = drelxml.XmlSystem()
out = sys.argv[1]
DECL = b'<?xml version="1.0" encoding="utf-8" ?>\\n\\n'
w = X.CreateXmlWriter()

def hooked(field, hook):
    # A property giving self.<field> after it ran self.<hook> (once: the hook
    # is dropped first, so a nested operation reading it again does not
    # repeat it).
    def get(self):
        f = getattr(self, hook)
        if f:
            setattr(self, hook, None)
            f()
        return getattr(self, field)
    return property(get)

class Attr(drelxml.IAttr):
    def __init__(self, name, value, on_value=None):
        drelxml.IAttr.__init__(self)
        self._name, self._value, self.on_value = name, value, on_value
    name = property(lambda self: self._name)
    value = hooked("_value", "on_value")

class Elem(drelxml.IElement):
    def __init__(self, name, attrs=(), on_name=None, on_attrs=None):
        drelxml.IElement.__init__(self)
        self._name, self.on_name, self.on_attrs = name, on_name, on_attrs
        self._attrs = X.CreateAttrSeq()
        for a in attrs:
            self._attrs += a
    name = hooked("_name", "on_name")
    attrs = hooked("_attrs", "on_attrs")

class Stream(drelres.IStream):
    # An output stream of the script's own, cached under the path the writer
    # opens; on_write runs once inside Write (before the bytes are kept).
    def __init__(self, on_write=None):
        drelres.IStream.__init__(self)
        self.data, self.on_write, self.refused = b"", on_write, []
    def Write(self, buf):
        f, self.on_write = self.on_write, None
        if f:
            try:
                f()
            except RuntimeError as e:
                self.refused.append(str(e))
        self.data += bytes(buf)
        return 1

@contextlib.contextmanager
def cached(s):
    # s stands for the output file while the block runs.
    sm = drelres.StreamManager()
    sm.CacheStream(s, out)
    try:
        yield s
    finally:
        sm.UncacheStream(s)

def text():
    with open(out, "rb") as f:
        return f.read()

def element(name):
    e = X.CreateElement()
    e.name = name
    return e
"""

CASES = {
    # A script element's name closes the writer while PushContext reads it:
    # the writer no longer has a stream, so nothing is written or pushed,
    # and the document, which holds no element, is dropped.
    "name closes during PushContext": """
        assert w.Open(out) == 1
        assert w.PushContext(Elem("root", on_name=w.Close)) == 0
        assert w.Close() == 0 and w.PopContext() == 0
        assert not os.path.exists(out)
    """,
    "attrs close during PushContext": """
        assert w.Open(out) == 1
        assert w.PushContext(Elem("root", on_attrs=w.Close)) == 0
        assert not os.path.exists(out)
    """,
    # An attribute's value closes the writer while WriteElement reads it:
    # the end tag Close wrote is the last line.
    "value closes during WriteElement": """
        assert w.Open(out) == 1 and w.PushContext(element("root")) == 1
        item = Elem("item", [Attr("a", "1"), Attr("b", "2", on_value=w.Close)])
        assert w.WriteElement(item) == 0
        assert text() == DECL + b"<root>\\n</root>\\n"
    """,
    # A value closes the writer and opens another file: the tag goes to the
    # file open when it is written, at that file's depth.
    "value reopens during PushContext": """
        other = out + ".other"
        assert w.Open(out) == 1 and w.PushContext(element("a")) == 1
        def reopen():
            w.Close()
            assert w.Open(other) == 1
        assert w.PushContext(Elem("b", [Attr("k", "v", on_value=reopen)])) == 1
        assert w.Close() == 1
        assert text() == DECL + b"<a>\\n</a>\\n"
        assert open(other, "rb").read() == DECL + b'<b k="v">\\n</b>\\n'
    """,
    # A script stream's Write calls the writer while it writes an end tag: the
    # writer refuses (RuntimeError) and its contexts stay as they were.
    "stream write closes during PopContext": """
        with cached(Stream()) as s:
            assert w.Open(out) == 1
            assert w.PushContext(element("a")) == 1 and w.PushContext(element("b")) == 1
            s.on_write = w.Close
            assert w.PopContext() == 1
            assert len(s.refused) == 1
            assert w.Close() == 1
        assert s.data == DECL + b"<a>\\n\\t<b>\\n\\t</b>\\n</a>\\n"
    """,
    "stream write pushes during PushContext": """
        with cached(Stream()) as s:
            assert w.Open(out) == 1
            s.on_write = lambda: w.PushContext(element("x"))
            assert w.PushContext(element("a")) == 1
            s.on_write = lambda: w.Open(out)
            assert w.WriteElement(element("b")) == 1
            assert len(s.refused) == 2
            assert w.Close() == 1
        assert s.data == DECL + b"<a>\\n\\t<b/>\\n</a>\\n"
    """,
    # Uncaught, the refusal fails the outer operation with the script's
    # error; the writer stays open on the stream.
    "stream write refusal reaches the caller": """
        class Raw(Stream):
            armed = True
            def Write(self, buf):
                if self.armed:
                    w.Close()  # not caught here
                return Stream.Write(self, buf)
        with cached(Raw()) as s:
            try:
                w.Open(out)
            except RuntimeError:
                pass
            else:
                raise AssertionError("Close inside the stream's Write was not refused")
            s.armed = False
            assert w.PushContext(element("a")) == 1 and w.Close() == 1
        assert s.data == b"<a>\\n</a>\\n"
    """,
    # The stream raises while the writer's release writes the end tags: the
    # release has no caller, so the error is reported and the statements
    # after it run as they would.
    "stream raises at the writer's release": """
        reported = []
        sys.unraisablehook = lambda u: reported.append((repr(u.exc_value), u.object))
        class EndFails(Stream):
            def Write(self, buf):
                if bytes(buf).startswith(b"</"):
                    raise ValueError("end tag")
                return Stream.Write(self, buf)
        with cached(EndFails()) as s:
            assert w.Open(out) == 1 and w.PushContext(element("a")) == 1
            del w
            assert reported == [("ValueError('end tag')", s)], reported
        assert s.data == DECL + b"<a>\\n"
    """,
    # A writer let go of while an error propagates (a value of the frame
    # that raised): its end tags are written, the error reaches its handler
    # unchanged, and an error of the release is reported.
    "writer released while an error propagates": """
        reported = []
        sys.unraisablehook = lambda u: reported.append(repr(u.exc_value))
        class Tells(Stream):
            def Write(self, buf):
                if bytes(buf) == b"</b>\\n":
                    raise ValueError("end tag")
                return Stream.Write(self, buf)
        def opened(name):
            v = X.CreateXmlWriter()
            assert v.Open(out) == 1 and v.PushContext(element(name)) == 1
            return v
        zero = 0
        with cached(Tells()) as s:
            try:
                print(opened("a"), 1 // zero)
            except ZeroDivisionError:
                pass
            assert s.data == DECL + b"<a>\\n</a>\\n" and reported == []
            s.data = b""
            try:
                print(opened("b"), 1 // zero)
            except ZeroDivisionError:
                pass
            assert s.data == DECL + b"<b>\\n" and reported == ["ValueError('end tag')"], reported
    """,
    # Another thread's PushContext, whose element's name let this thread
    # in, comes to its write while this thread's PopContext is inside the
    # stream's Write: its line is refused (the document is dropped, as for an
    # element that raised), and so is a Close meanwhile, which would empty
    # the contexts under the PopContext.
    "another thread writes during the stream's Write": """
        import threading
        reading, writing, done = threading.Event(), threading.Event(), threading.Event()
        got = []
        def other():
            def name_read():
                reading.set()
                writing.wait(10)
            for call in (lambda: w.PushContext(Elem("b", on_name=name_read)), w.Close):
                try:
                    got.append(call())
                except RuntimeError:
                    got.append("refused")
            done.set()
        with cached(Stream()) as s:
            assert w.Open(out) == 1 and w.PushContext(element("root")) == 1
            t = threading.Thread(target=other)
            t.start()
            assert reading.wait(10)
            def inside_write():
                writing.set()
                assert done.wait(10)
            s.on_write = inside_write
            assert w.PopContext() == 1
            t.join()
            assert got == ["refused", "refused"], got
            assert w.Close() == 0
        assert s.data == DECL + b"<root>\\n</root>\\n", s.data
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_writer_used_from_inside_its_own_operation(case, tmp_path):
    run_case(PRELUDE + textwrap.dedent(CASES[case]), tmp_path / "out.xml")
