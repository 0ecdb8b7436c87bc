"""The drelxml module: types, Python content handlers, the writer."""
import gc
import os
import weakref
import zipfile

import pytest

import drel
import drelxml


def _real_stream_manager():
    try:
        import drelres
    except ImportError:
        return False
    return hasattr(drelres, "StreamManager")


HAVE_DRELRES = _real_stream_manager()


@pytest.fixture
def streams():
    """A stream manager: the real drelres module, or the test fake over disk files."""
    if HAVE_DRELRES:
        yield None
        return
    import drelxml_fakeres
    drelxml_fakeres.install()
    yield drelxml_fakeres
    drelxml_fakeres.uninstall()


class Recorder(drelxml.IContentHandler):
    def __init__(self):
        drelxml.IContentHandler.__init__(self)
        self.calls = []

    def StartElement(self, name, attrs):
        assert isinstance(attrs, drelxml.IAttrSeq)
        self.calls.append(("start", name, [(a.name, a.value) for a in attrs]))

    def EndElement(self, name):
        self.calls.append(("end", name))

    def Text(self, text):
        if self.calls and self.calls[-1][0] == "text":
            self.calls[-1] = ("text", self.calls[-1][1] + text)
        else:
            self.calls.append(("text", text))

    def Comment(self, text):
        self.calls.append(("comment", text))


DOC = ('<?xml version="1.0"?>\n<scene name="intro">'
       '<!--c--><sprite id="a&amp;b" v="\u00e9"/>hi &lt;there&gt;</scene>')
DOC_CALLS = [("start", "scene", [("name", "intro")]), ("comment", "c"),
             ("start", "sprite", [("id", "a&b"), ("v", "\u00e9")]), ("end", "sprite"),
             ("text", "hi <there>"), ("end", "scene")]


def test_types_and_components():
    names = ["IAttr", "IAttrSeq", "IElement", "IElementSeq", "IContentHandler", "IParser",
             "IXmlWriter", "IXmlSystem"]
    for n in names:
        t = getattr(drelxml, n)
        assert t.__module__ == "drelxml" and t.__name__ == n
        assert issubclass(t, drel.IObject)
    p = drelxml.Parser()
    assert isinstance(p, drelxml.IParser)
    assert p.errorString == "" and p.parsing == 0 and p.currentLine == 0
    assert p.contentHandler is None
    s = drelxml.XmlSystem("ignored")
    assert isinstance(s, drelxml.IXmlSystem)
    e = s.CreateElement()
    assert isinstance(e.attrs, drelxml.IAttrSeq) and len(e.attrs) == 0
    a = s.CreateAttr()
    a.name, a.value = "k", "v"
    e.attrs += a
    assert [(x.name, x.value) for x in e.attrs] == [("k", "v")]
    e.attrs = None
    assert e.attrs is None
    with pytest.raises(TypeError):
        e.attrs = s.CreateElementSeq()  # the wrong sequence type
    with pytest.raises(TypeError):
        p.contentHandler = s
    assert s.CreateParser() != s.CreateParser()


def test_python_content_handler_receives_the_calls():
    p = drelxml.Parser()
    r = Recorder()
    p.contentHandler = r
    assert p.contentHandler is r
    assert p.Parse(DOC, 1) == 1
    assert r.calls == DOC_CALLS
    assert p.parsing == 0


def test_bytes_keep_their_declared_encoding():
    p = drelxml.Parser()
    r = Recorder()
    p.contentHandler = r
    doc = '<?xml version="1.0" encoding="ISO-8859-1"?><a v="caf\xe9">\xe9</a>'.encode("latin-1")
    assert p.Parse(doc, True) == 1
    assert r.calls == [("start", "a", [("v", "caf\u00e9")]), ("text", "\u00e9"), ("end", "a")]


def test_chunked_parse_from_python():
    p = drelxml.Parser()
    r = Recorder()
    p.contentHandler = r
    half = len(DOC) // 2
    assert p.Parse(DOC[:half], False) == 1
    assert p.Parse(DOC[half:], True) == 1
    assert r.calls == DOC_CALLS


def test_error_text_and_state_inside_callbacks():
    p = drelxml.Parser()
    seen = []

    class Probe(Recorder):
        def StartElement(self, name, attrs):
            seen.append((p.parsing, p.errorString, p.currentLine, p.Parse("<x/>", True)))

    p.contentHandler = Probe()
    assert p.Parse("<a>\n<b>", True) == 0
    assert seen == [(1, None, 1, 0), (1, None, 2, 0)]
    assert p.errorString.startswith("no element found (line: 2, col: ")


def test_handler_errors_reach_the_script_and_stop_the_parse():
    class Failing(Recorder):
        def StartElement(self, name, attrs):
            Recorder.StartElement(self, name, attrs)
            if name == "b":
                raise ValueError("bad element")

    p = drelxml.Parser()
    h = Failing()
    p.contentHandler = h
    with pytest.raises(ValueError, match="bad element"):
        p.Parse("<a><b/><c/></a>", True)
    assert [c[:2] for c in h.calls] == [("start", "a"), ("start", "b")]
    assert p.parsing == 0

    class Partial(drelxml.IContentHandler):  # no Comment
        def StartElement(self, name, attrs): pass
        def EndElement(self, name): pass
        def Text(self, text): pass

    q = drelxml.Parser()
    q.contentHandler = Partial()
    with pytest.raises(NotImplementedError):
        q.Parse("<a><!--x--></a>", True)
    assert q.parsing == 0


def test_handler_may_replace_itself_and_drop_the_parser():
    p = drelxml.Parser()
    second = Recorder()

    class Once(Recorder):
        def StartElement(self, name, attrs):
            p.contentHandler = second

    first = Once()
    ref = weakref.ref(first)
    p.contentHandler = first
    del first
    assert p.Parse("<a><b/></a>", True) == 1
    gc.collect()
    assert ref() is None
    assert second.calls == [("start", "b", []), ("end", "b"), ("end", "a")]

    holder = {"p": drelxml.Parser()}

    class Dropper(Recorder):
        def StartElement(self, name, attrs):
            holder.pop("p", None)
            Recorder.StartElement(self, name, attrs)

    d = Dropper()
    holder["p"].contentHandler = d
    parse = holder["p"].Parse  # the bound method keeps the wrapper
    assert parse("<a><b/></a>", True) == 1
    assert [c[:2] for c in d.calls] == [("start", "a"), ("start", "b"), ("end", "b"), ("end", "a")]


def _pairs(attrs):
    return [(a.name, a.value) for a in attrs]


def test_attribute_reads_by_any_name_and_in_script_classes():
    # Attribute objects read their name and value straight from the names a
    # script writes; names built at run time, other attributes, and script
    # classes that give a name a meaning of their own read as Python says.
    a = drelxml.XmlSystem().CreateAttr()
    a.name, a.value = "k", "v\u00e9"
    assert (a.name, a.value, getattr(a, "na" + "me"), getattr(a, "".join(["val", "ue"]))) == ("k", "v\u00e9", "k",
                                                                                               "v\u00e9")
    assert type(a).__name__ == "IAttr" and a.__class__ is drelxml.IAttr
    with pytest.raises(AttributeError):
        a.missing

    class Shadowing(drelxml.IAttr):
        def name(self):
            return "method"

        value = "class value"

    s = Shadowing()
    assert (s.name(), s.value) == ("method", "class value")
    assert Attr("n", "w").name == "n"


def test_attributes_a_handler_keeps_or_changes_stay_its_own():
    # The parser hands its attribute objects out again from one start tag
    # to the next while the handler keeps none of them. Whatever a handler
    # keeps, by any path, or changes reads as it did, through later tags and
    # after the parser is gone, and every tag reads its own attributes.
    system = drelxml.XmlSystem()

    def new_attr(name, value):
        a = system.CreateAttr()
        a.name, a.value = name, value
        return a

    kept = {}

    def keep_attr(attrs):
        kept["attr"] = attrs[1]

    def keep_items(attrs):
        kept["items"] = list(attrs)

    def keep_seq(attrs):
        kept["seq"] = attrs

    def copy_into_own_seq(attrs):
        own = system.CreateAttrSeq()
        for a in attrs:
            own += a
        kept["copied"] = own

    def set_value(attrs):
        attrs[0].value = "changed"

    def reinit(attrs):
        a = attrs[0]
        a.__init__(new_attr("other", "o"))
        kept["reinit"] = a

    def reinit_dropped(attrs):
        attrs[0].__init__(new_attr("gone", "g"))

    def replace_item(attrs):
        attrs[0] = new_attr("x", "X")

    def append(attrs):
        attrs += new_attr("y", "Y")

    actions = {"keepAttr": keep_attr, "keepItems": keep_items, "keepSeq": keep_seq, "copy": copy_into_own_seq,
               "set": set_value, "reinit": reinit, "reinitDropped": reinit_dropped, "replace": replace_item,
               "append": append}

    class Handler(Recorder):
        def StartElement(self, name, attrs):
            before = _pairs(attrs)
            actions.get(name, lambda attrs: None)(attrs)
            self.calls.append((name, before, _pairs(attrs)))

        def EndElement(self, name):
            pass

    tags = [("plain", 'a="1" b="2"'), ("keepAttr", 'a="3" b="4"'), ("keepItems", 'a="5" b="6"'),
            ("keepSeq", 'a="7" b="8"'), ("copy", 'a="9" b="10"'), ("set", 'a="11" b="12"'),
            ("reinit", 'a="13" b="14"'), ("reinitDropped", 'a="15" b="16"'), ("replace", 'a="17" b="18"'),
            ("append", 'a="19"'), ("plain", 'a="&lt;20&gt;" b="21" c="22"'), ("plain", ""),
            ("plain", 'a="23" b="24"')]
    doc = "<r>%s</r>" % "".join("<%s %s/>" % t for t in tags)
    p = drelxml.Parser()
    h = Handler()
    p.contentHandler = h
    assert p.Parse(doc, True) == 1
    expected = [("r", [], [])]
    for n, (name, text) in enumerate(tags):
        pairs = [tuple(kv.split("=")) for kv in text.split()]
        pairs = [(k, v.strip('"').replace("&lt;", "<").replace("&gt;", ">")) for k, v in pairs]
        # A wrapper made a wrapper of another attribute leaves the sequence
        # as it was.
        after = {"set": [("a", "changed")] + pairs[1:], "replace": [("x", "X")] + pairs[1:],
                 "append": pairs + [("y", "Y")]}.get(name, pairs)
        expected.append((name, pairs, after))
    assert h.calls == expected

    del p, h
    gc.collect()
    assert (kept["attr"].name, kept["attr"].value) == ("b", "4")
    assert [(a.name, a.value) for a in kept["items"]] == [("a", "5"), ("b", "6")]
    assert _pairs(kept["seq"]) == [("a", "7"), ("b", "8")]
    assert _pairs(kept["copied"]) == [("a", "9"), ("b", "10")]
    assert (kept["reinit"].name, kept["reinit"].value) == ("other", "o")


def test_attributes_across_nested_parses_and_failures():
    # A handler that parses another document with the same handler inside a
    # start tag reads each tag's own attributes; one that fails half way
    # through a tag's attributes keeps those it read.
    outer = drelxml.Parser()
    inner = drelxml.Parser()

    class Nesting(Recorder):
        def StartElement(self, name, attrs):
            first = attrs[0]
            if name == "outer":
                assert inner.Parse('<inner k="i1" l="i2"/>', True) == 1
            self.calls.append((name, _pairs(attrs), (first.name, first.value)))

    h = Nesting()
    outer.contentHandler = inner.contentHandler = h
    assert outer.Parse('<root a="r"><outer k="o1" l="o2"/><after k="a1"/></root>', True) == 1
    assert [c for c in h.calls if c[0] != "end"] == [
        ("root", [("a", "r")], ("a", "r")), ("inner", [("k", "i1"), ("l", "i2")], ("k", "i1")),
        ("outer", [("k", "o1"), ("l", "o2")], ("k", "o1")), ("after", [("k", "a1")], ("k", "a1"))]

    seen = []

    class Failing(Recorder):
        def StartElement(self, name, attrs):
            for a in attrs:
                seen.append(a)
                if a.value == "stop":
                    raise ValueError("stop")

    p = drelxml.Parser()
    p.contentHandler = Failing()
    with pytest.raises(ValueError):
        p.Parse('<r><a x="1"/><a x="2" y="stop" z="3"/></r>', True)
    del p
    gc.collect()
    assert [(a.name, a.value) for a in seen] == [("x", "1"), ("x", "2"), ("y", "stop")]


def test_names_read_back_exactly_however_many_and_however_long():
    # Element and attribute names go through a cache of names: many distinct
    # names (more than it holds), non-ASCII and long names, and names that
    # differ only at their end all come back as written.
    names = ["n%d" % i for i in range(700)] + ["caf\u00e9", "\u00e9l\u00e8ve", "x" * 64, "x" * 65, "y" * 300,
                                              "x" * 63 + "z"]
    body = "".join('<%s %s="v%d"/>' % (n, n, i) for i, n in enumerate(names))
    doc = "<root>%s<%s/></root>" % (body, names[0])
    r = Recorder()
    p = drelxml.Parser()
    p.contentHandler = r
    assert p.Parse(doc, True) == 1
    starts = [c for c in r.calls if c[0] == "start"][1:]
    assert starts == [("start", n, [(n, "v%d" % i)]) for i, n in enumerate(names)] + [("start", names[0], [])]
    assert [c[1] for c in r.calls if c[0] == "end"][:-1] == names + [names[0]]


def test_handler_methods_changed_mid_parse_take_effect_at_once():
    # The parser resolves the handler's methods once while its class stays
    # as it was: an instance attribute, a class attribute replaced and an
    # override deleted mid-parse each apply from the next call on.
    seen = []

    class Switching(drelxml.IContentHandler):
        def StartElement(self, name, attrs):
            seen.append(("class", name))
            if name == "a":
                self.StartElement = lambda n, at: seen.append(("instance", n, len(at)))

        def EndElement(self, name):
            seen.append(("end", name))
            if name == "b":
                Switching.EndElement = lambda self, n: seen.append(("new end", n))

        def Text(self, text):
            pass

        def Comment(self, text):
            seen.append(("comment", text))
            del Switching.Comment  # leaves the interface's own, unimplemented

    p = drelxml.Parser()
    p.contentHandler = Switching()
    with pytest.raises(NotImplementedError):
        p.Parse('<r><a/><b k="v"/><c/><!--x--><!--y--></r>', True)
    assert seen == [("class", "r"), ("class", "a"), ("end", "a"), ("instance", "b", 1), ("end", "b"),
                    ("instance", "c", 0), ("new end", "c"), ("comment", "x")]


class Attr(drelxml.IAttr):
    """An attribute implemented in Python."""

    def __init__(self, name, value):
        drelxml.IAttr.__init__(self)
        self._name, self._value = name, value

    name = property(lambda self: self._name)
    value = property(lambda self: self._value)


class Element(drelxml.IElement):
    """An element implemented in Python, handed to the writer."""

    def __init__(self, name, **attrs):
        drelxml.IElement.__init__(self)
        self._name = name
        self._attrs = drelxml.XmlSystem().CreateAttrSeq()
        for k, v in attrs.items():
            self._attrs += Attr(k, v)

    name = property(lambda self: self._name)
    attrs = property(lambda self: self._attrs)


def test_document_written_back_with_the_writer(tmp_path, streams):
    src = tmp_path / "in.xml"
    src.write_text(DOC, encoding="utf-8")
    p = drelxml.Parser()
    r = Recorder()
    p.contentHandler = r
    assert p.ParseFile(str(src)) == 1, p.errorString
    assert r.calls == DOC_CALLS

    # Write the elements back, nested as they were read.
    system = drelxml.XmlSystem()
    w = system.CreateXmlWriter()
    out = tmp_path / "out.xml"
    assert w.Open(str(out)) == 1
    assert w.PushContext(Element("doc", note='say "hi" & <bye>')) == 1
    depth = 0
    for call in r.calls:
        if call[0] == "start":
            e = system.CreateElement()
            e.name = call[1]
            for k, v in call[2]:
                a = system.CreateAttr()
                a.name, a.value = k, v
                e.attrs += a
            assert w.PushContext(e) == 1
            depth += 1
        elif call[0] == "end":
            assert w.PopContext() == 1
            depth -= 1
    assert w.WriteElement(Element("tail")) == 1
    assert w.Close() == 1
    assert w.Close() == 0
    data = out.read_bytes()
    assert data == (b'<?xml version="1.0" encoding="utf-8" ?>\n\n'
                    b'<doc note="say &quot;hi&quot; &amp; &lt;bye>">\n'
                    b'\t<scene name="intro">\n'
                    b'\t\t<sprite id="a&amp;b" v="\xc3\xa9">\n'
                    b'\t\t</sprite>\n'
                    b'\t</scene>\n'
                    b'\t<tail/>\n'
                    b'</doc>\n')

    back = Recorder()
    q = drelxml.Parser()
    q.contentHandler = back
    assert q.ParseFile(str(out)) == 1, q.errorString
    assert back.calls[0] == ("start", "doc", [("note", 'say "hi" & <bye>')])
    assert back.calls[2] == ("start", "scene", [("name", "intro")])
    assert back.calls[4] == ("start", "sprite", [("id", "a&b"), ("v", "\u00e9")])


def test_missing_file_keeps_the_error_text(tmp_path, streams):
    p = drelxml.Parser()
    assert p.ParseFile(str(tmp_path / "missing.xml")) == 0
    assert p.errorString == ""


@pytest.mark.skipif(not HAVE_DRELRES, reason="needs the drelres module")
def test_parse_file_from_zip_entry(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    body = "<root>" + "".join('<i n="%d">%d</i>' % (k, k) for k in range(20000)) + "</root>"
    with zipfile.ZipFile(data / "pack.zip", "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("first.txt", "x")
        z.writestr("doc.xml", body)
    p = drelxml.Parser()
    r = Recorder()
    p.contentHandler = r
    assert p.ParseFile(str(data / "pack" / "doc.xml")) == 1, p.errorString
    assert len(r.calls) == 2 + 3 * 20000
    assert r.calls[-2] == ("end", "i")
