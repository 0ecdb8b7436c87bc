"""How every module's Python face converts values: integers whole by their
native width, enum values by their enum type, bools as ints, strings whole
(never cut at a zero byte)."""
import pytest

import drelcollisionlib as dc
import drelevents as ev
import drelfont as f
import drelgraphics as g
import drelres
import drelscene as ds
import drelsound
import drelsprite as sp
import drelxml

PF = g.PixelFormat
COLLISION = dc.CollisionSystem().factory


@pytest.fixture(scope="module")
def gs():
    return g.GraphicsSystem()


@pytest.fixture
def target(gs):
    t = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(32, 24, PF.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)
    assert t is not None
    yield t


@pytest.fixture
def stream(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "abc.bin").write_bytes(b"ABC")
    sm = drelres.StreamManager()
    s = sm.OpenStream("abc.bin", drelres.Mode.OPEN_READ)
    assert s is not None
    return sm, s


def script(base, **members):
    """An instance of a script class derived from `base` with the given class members."""
    return type("Script" + base.__name__, (base,), members)()


def native_get(base, name, obj):
    """Reads attribute `name` of `obj` through the native face of `base`."""
    for t in base.__mro__:
        if name in t.__dict__:
            return t.__dict__[name].__get__(obj)
    raise AttributeError(name)


def recorder(base, name):
    """A script object of `base` whose method `name` records its calls."""
    calls = []
    return script(base, **{name: lambda self, *a: calls.append(a)}), calls


def test_integers_out_of_their_native_range_raise_overflow_and_call_nothing(stream, tmp_path):
    sm, s = stream
    buf = sm.CreateStreamBuffer()
    assert s.Read(buf, 1) and s.pos == 1
    script_stream, stream_calls = recorder(drelres.IStream, "Seek")
    mng, mng_calls = recorder(g.IMngHandler, "GetLoadConversion")
    sound_mgr, sound_calls = recorder(drelsound.ISoundManager, "StopAllSounds")
    box = COLLISION.Box()
    cases = [
        (lambda: s.Seek(0, 2 ** 32 + 1), None),  # would be FROM_CUR if cut to 32 bits
        (lambda: s.Seek(0, -2 ** 31 - 1), None),
        (lambda: s.Read(buf, 2 ** 32 + 3), None),  # would read 3 bytes
        (lambda: s.Read(buf, -1), None),  # the length is unsigned
        (lambda: sm.OpenStream("new.bin", 2 ** 32 + 3), None),  # would be OPEN_CREATE
        (lambda: sm.OpenStream("new.bin", 2 ** 64 + 1), None),
        (lambda: drelres.IStream.Seek(script_stream, 0, 2 ** 32), stream_calls),
        (lambda: drelres.IStream.Seek(script_stream, 2 ** 63, 0), stream_calls),  # a 64-bit offset
        (lambda: g.IMngHandler.GetLoadConversion(mng, 2 ** 32 + 7), mng_calls),  # enum argument
        (lambda: g.IMngHandler.GetLoadConversion(mng, -1), mng_calls),  # PixelFormat is unsigned
        (lambda: drelsound.ISoundManager.StopAllSounds(sound_mgr, 2 ** 31), sound_calls),
        (lambda: g.GraphicsSystem().CreateImage(2 ** 32 + 1, 1, PF.PXL_A8), None),
        (lambda: sp.Sprite().GetFrame(2 ** 31), None),
        (lambda: ev.EventManager().GetEventSource(2 ** 32, 0), None),
        (lambda: COLLISION.Ray().TestIntersection(box, 256), None),  # a bool argument is a byte
        (lambda: COLLISION.Ray().TestIntersection(box, -1), None),
        # An enum field given to a struct's __init__ (integer fields: test_drel).
        (lambda: g.VideoMode(1, 1, 2 ** 32), None),
        (lambda: g.VideoMode(1, 1, -1), None),
        (lambda: g.VideoMode(format=2 ** 32), None),
    ]
    for action, calls in cases:
        with pytest.raises(OverflowError):
            action()
        assert not calls
    assert s.pos == 1 and buf.Size() == 1 and buf[0] == 65
    assert not (tmp_path / "new.bin").exists()
    # The widest values of each type still pass.
    assert g.VideoMode(2 ** 32 - 1, 0, 2 ** 32 - 1).format == 2 ** 32 - 1
    assert s.Seek(0, 1) and s.pos == 1


def test_enum_values_are_taken_only_from_their_enum_type(target):
    orientations = [(COLLISION.RinkCorner(), dc.RinkCornerOrientation_PY.RC_ORIENT_SE),
                    (COLLISION.Boards(), dc.BoardsOrientation_PY.BD_ORIENT_W),
                    (COLLISION.Goal(), dc.GoalOrientation_PY.GL_ORIENT_S)]
    text = f.FontManager().CreateImageString()
    # Attributes and struct fields: a member is stored; any other int, or a
    # member of another enum, fails with a TypeError and changes nothing.
    settable = [
        (g.VideoMode(1, 1, 11), "format", PF.PXL_R5G6B5, [99, 7, g.TargetType.TARGET_WINDOWED]),
        (target, "hint", g.RenderHint.RENDER_BEST, [2, PF.PXL_LUM8]),
        (text, "hJustify", f.HorizontalJustification.HJUSTIFY_RIGHT, [7, 1]),
        (text, "vJustify", f.VerticalJustification.VJUSTIFY_BOTTOM, [7, True]),
    ] + [(obj, "orientation", member, [7, 0]) for obj, member in orientations]
    for obj, name, member, wrong in settable:
        setattr(obj, name, member)
        got = getattr(obj, name)
        assert got == member and type(got) is type(member), (obj, name)
        for value in wrong + [float(member), str(int(member)), None]:
            with pytest.raises(TypeError):
                setattr(obj, name, value)
            assert getattr(obj, name) == member, (obj, name, value)

    # A struct's __init__ takes an enum field as the plain integer it holds.
    assert g.VideoMode(1, 1, 11) == g.VideoMode(width=1, height=1, format=11) == g.VideoMode(1, 1, PF.PXL_X8R8G8B8)

    # Results of script objects, read by native callers: a member passes, any
    # other int is a wrong result.
    E, IE = ev.ERecieverReturn, ev.InputElementType
    results = [
        (g.IMngHandler, "GetLoadConversion", (PF.PXL_R8G8B8,), PF.PXL_A8, [8, 0]),
        (drelsound.ISoundSystem, "Type", None, drelsound.SoundSystemType.eTYPE_MULTISTREAM, [1]),
        (ds.ICollider, "type", None, ds.ColliderType.COLLIDE_POINT, [0, False]),
        (ev.IEventReciever, "Raise", (ev.Event(),), E.EVENT_HANDLED, [1, True, 0]),
        (ev.IInputDeviceElement, "type", None, IE(0), [0]),
        (g.IRenderTarget, "hint", None, g.RenderHint.RENDER_DEFAULT, [1]),
        (f.IImageString, "hJustify", None, f.HorizontalJustification.HJUSTIFY_LEFT, [0]),
        (dc.IRinkCornerCollider, "orientation", None, dc.RinkCornerOrientation_PY.RC_ORIENT_NE, [1]),
    ]
    for base, name, args, member, wrong in results:
        for answer in [member] + wrong:
            if args is None:
                obj = script(base, **{name: answer})
                read = lambda: native_get(base, name, obj)
            else:
                obj = script(base, **{name: lambda self, *a, answer=answer: answer})
                read = lambda: getattr(base, name)(obj, *args)
            if answer is member:
                assert read() == member, (base, name)
            else:
                with pytest.raises(TypeError):
                    read()

    # Arguments that native operations take as plain integers still do.
    img = g.GraphicsSystem().CreateImage(2, 2, 12)
    assert img.pixelFmt == PF.PXL_A8R8G8B8 and type(img.pixelFmt) is PF
    mng = g.IMngHandler(g.MngHandler())
    mng.SetLoadConversion(3, 12)
    assert mng.GetLoadConversion(PF.PXL_PAL8) == 12


def test_bool_attributes_take_only_ints(target, gs):
    sprite = sp.Sprite()
    series = drelsound.SoundSystem().CreateSoundSeries()
    timer = ev.EventManager().CreateTimer()
    plain = [(sprite, "vFlip"), (sprite, "hFlip"), (series, "queue"), (series, "continuous"),
             (target, "cursorVisible"), (target, "displayProfileGraph"), (timer, "running")]
    for obj, name in plain:
        for value, want in ((0, 0), (5, 1), (False, 0), (True, 1), (2 ** 70, 1)):
            setattr(obj, name, value)
            assert getattr(obj, name) == want, (obj, name, value)
        for wrong in ("yes", "", None, 0.5, 0.0, b"\x00", [], ev.Event()):
            with pytest.raises(TypeError):
                setattr(obj, name, wrong)
            assert getattr(obj, name) == 1, (obj, name, wrong)
    before = sprite.paused  # a stopped element ignores pausing; a wrong value fails first
    for wrong in ("yes", None, 1.0):
        with pytest.raises(TypeError):
            sprite.paused = wrong
    assert sprite.paused == before
    # Bool arguments are ints as well.
    box, ray = COLLISION.Box(), COLLISION.Ray()
    for wrong in ("x", None, 1.0):
        with pytest.raises(TypeError):
            ray.TestIntersection(box, wrong)
    assert ray.TestIntersection(box, True) in (0, 1)


def test_strings_holding_a_zero_byte_raise_value_error_and_call_nothing(stream, tmp_path, target, gs):
    """A string argument reaches native code as a C string: text holding a
    zero byte is refused whole, as str or bytes, rather than passed on cut
    short at that byte."""
    sm, s = stream
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    assert rm.Save(gs.CreateImage(2, 2, PF.PXL_A8R8G8B8), "x.png")
    em = ev.EventManager()
    handler, handler_calls = recorder(drelxml.IContentHandler, "Text")
    parser = drelxml.Parser()
    parser_calls = []
    parser.contentHandler = script(drelxml.IContentHandler, **{
        name: (lambda n: lambda self, *a: parser_calls.append((n,) + a))(name)
        for name in ("StartElement", "EndElement", "Text", "Comment")})
    attr = drelxml.XmlSystem().CreateAttr()
    attr.name, attr.value = "k", "v"
    box = COLLISION.Box()
    box.ident = "puck"
    target.title = "kept"
    sprite = sp.Sprite()
    cases = [
        # Method arguments: a str (UTF-8), a str with escaped bytes, bytes.
        lambda: parser.Parse("<r/>\0 <<< not xml", True),
        lambda: parser.Parse(b"<r/>\0", True),
        lambda: rm.Load("x.png\0 and more"),
        lambda: rm.Load(b"x.png\0"),
        lambda: sm.OpenStream("abc.bin\0", drelres.Mode.OPEN_READ),
        lambda: sm.OpenStream("abc.bin\0\udcff", drelres.Mode.OPEN_READ),
        lambda: sm.OpenStream("new.bin\0x", drelres.Mode.OPEN_CREATE),
        lambda: em.CreateStateSink("nul\0sink"),
        lambda: target.LoadCursorFile("x.cur\0", 1),
        lambda: drelsound.SoundManager().LoadSound("x.wav\0", 0),
        lambda: drelxml.IContentHandler.Text(handler, "a\0b"),  # a script's object is not called
        # Attributes.
        lambda: setattr(attr, "name", "a\0b"),
        lambda: setattr(attr, "value", b"a\0b"),
        lambda: setattr(box, "ident", "a\0b"),
        lambda: setattr(target, "title", "a\0b"),
        # Text of bytes 0 to 255.
        lambda: sprite.SetLayerFlag("HEAD\0", 6, True),
        lambda: f.FontManager().GetFont(b"a\0b"),
    ]
    passed = []
    for i, action in enumerate(cases):
        try:
            action()
            passed.append(i)
        except ValueError as e:
            assert "embedded null character" in str(e), i
    assert passed == []
    assert not handler_calls and not parser_calls
    assert parser.errorString == drelxml.Parser().errorString and parser.parsing == 0
    assert (attr.name, attr.value, box.ident, target.title) == ("k", "v", "puck", "kept")
    assert not (tmp_path / "new.bin").exists()
    assert em.FindStateSink("nul") is None
    assert sprite.GetLayerFlag("HEAD", 2) == 0
    # The parser was left as new: the same text without the zero byte is
    # parsed, and fails as not well-formed.
    assert parser.Parse("<r/> <<< not xml", True) == 0
    assert "not well-formed" in parser.errorString
    # Text without a zero byte still passes everywhere.
    assert rm.Load("x.png") is not None and sm.OpenStream("abc.bin", drelres.Mode.OPEN_READ) is not None
    attr.name = "a"
    assert attr.name == "a"


def test_text_results_holding_a_zero_byte_fail_and_nothing_uses_them(tmp_path):
    """A script's text result reaches native code as a C string: one holding
    a zero byte fails the operation with a ValueError, as a result of the
    wrong type fails it, rather than being used cut short at that byte."""
    xs = drelxml.XmlSystem()
    rm = drelres.ResourceManager()
    em = ev.EventManager()
    out = tmp_path / "out.xml"

    def write(element):
        w = xs.CreateXmlWriter()
        assert w.Open(str(out)) == 1
        try:
            return w.PushContext(element)
        finally:
            w.Close()

    def native(name, attr):
        e = xs.CreateElement()
        e.name = name
        e.attrs += attr
        return e

    def written():
        return out.read_bytes().split(b"\n\n", 1)[1]

    loads, sinks = [], []

    def register_handler(text):
        h = script(drelres.IResourceFormatHandler, format=text, Load=lambda self, loc: loads.append(loc))
        rm.RegisterFormatHandler(h)
        rm.Load("track.xy")
        rm.UnregisterFormatHandler("xy")
        return loads

    def find_sink(text):
        sinks.append(script(ev.IStateSink, name=text))
        em.RegisterStateSink(sinks[-1])
        try:
            return em.FindStateSink("xy") is sinks[-1]
        finally:
            em.UnregisterStateSink(sinks[-1])

    # Each case with the text "xy" (the operation goes through) and what
    # then came of it; the same text with a zero byte inside fails.
    cases = [
        ("attribute name", lambda t: (write(native("r", script(drelxml.IAttr, name=t, value="v"))), written()),
         (1, b'<r xy="v">\n</r>\n')),
        ("attribute value", lambda t: (write(native("r", script(drelxml.IAttr, name="k", value=t))), written()),
         (1, b'<r k="xy">\n</r>\n')),
        ("element name", lambda t: (write(script(drelxml.IElement, name=t, attrs=xs.CreateAttrSeq())), written()),
         (1, b"<xy>\n</xy>\n")),
        ("format of a resource handler", register_handler, ["track.xy"]),
        ("name of a state sink", find_sink, True),
    ]
    for what, action, good in cases:
        assert action("xy") == good, what
        loads.clear()
        kept = out.read_bytes()
        for bad in ("x\0y", b"x\0y", "xy\0"):
            with pytest.raises(ValueError, match="embedded null character"):
                action(bad)
            # A document whose writing failed keeps the file as it was.
            assert out.read_bytes() == kept and not loads, (what, bad)
    assert em.FindStateSink("xy") is None
