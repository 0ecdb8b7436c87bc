"""The drelfont module: fonts cut from generated images, text as bytes 0-255,
image strings and Python-implemented fonts used by native code."""
import ctypes

import pytest

import drel
import drelfont as f
import drelgraphics as g
import drelscene


def make_strip(widths, height):
    """An A8R8G8B8 image with one glyph per width, each followed by a
    transparent column; returns the image, the glyph x positions and the
    packed pixels."""
    total = sum(widths) + len(widths)
    img = g.GraphicsSystem().CreateImage(total, height, g.PixelFormat.PXL_A8R8G8B8)
    data = img.imgData
    pixels = {}
    x = 0
    xs = []
    for n, w in enumerate(widths):
        xs.append(x)
        for c in range(w):
            for y in range(height):
                alpha = 255 if y == height - 1 else (0 if (c + y) % 3 == 0 else 40 + 17 * n + y)
                bgr = (10 + n, 100 + c, 200 - y)
                i = y * img.stride + (x + c) * 4
                data[i], data[i + 1], data[i + 2], data[i + 3] = bgr[0], bgr[1], bgr[2], alpha
                pixels[(x + c, y)] = (bgr[0], bgr[1], bgr[2], alpha)
        x += w + 1
    return img, xs, pixels


def pixel(img, x, y):
    d = img.imgData
    i = y * img.stride + x * 4
    return (d[i], d[i + 1], d[i + 2], d[i + 3])


@pytest.fixture
def font():
    # The glyphs of the bytes 0xE8, 0xE9, 0xEA ("èéê"); the space has the
    # width of 0xE8.
    img, xs, pixels = make_strip([3, 5, 4], 6)
    mgr = f.FontManager()
    font = mgr.CreateFontFromImage(img, "F\xf6nt_6", f.AsciiData(0xE8, 0xEB, 0xE8, 0xE9))
    assert font is not None
    return font, xs, pixels


def test_types_enums_and_type_lookup():
    for name in ("AsciiData", "HorizontalJustification", "VerticalJustification", "ImageStringFlags", "IFont",
                 "IImageString", "IFontManager", "FontManager"):
        assert hasattr(f, name), name
    assert issubclass(f.IImageString, drelscene.ISceneElement)
    assert issubclass(f.IFont, drel.IObject) and issubclass(f.IFontManager, drel.IObject)
    assert f.HorizontalJustification.HJUSTIFY_RIGHT == 2
    assert f.VerticalJustification.VJUSTIFY_TOP == 1
    assert f.ImageStringFlags.IMGSTR_CLIP == 2
    lib = ctypes.PyDLL(f.__file__)
    lib.drelfontGetPyType.restype = ctypes.c_void_p
    lib.drelfontGetPyType.argtypes = [ctypes.c_char_p]
    assert lib.drelfontGetPyType(b"IFont") == id(f.IFont)
    assert lib.drelfontGetPyType(b"ifont") is None
    assert lib.drelfontGetPyType(b"Nothing") is None
    assert f.FontManager() == f.FontManager()


def test_ascii_data():
    a = f.AsciiData()
    assert (a.minChar, a.maxChar, a.spaceChar, a.baselineChar) == (0, 0, 0, 0)
    a = f.AsciiData(32, 127, 32, 97)
    assert (a.minChar, a.maxChar, a.spaceChar, a.baselineChar) == (32, 127, 32, 97)
    assert f.AsciiData(1, 2) == f.AsciiData(1, 2, 0, 0)
    for bad in ((256,), (0, -1)):
        with pytest.raises(OverflowError):
            f.AsciiData(*bad)


def test_font_from_a_generated_image(font):
    font, xs, pixels = font
    assert font.id == "F\xf6nt_6"
    assert f.FontManager().GetFont("f\xf6NT_6") == font  # ASCII letters fold
    assert f.FontManager().GetFont("F\xd6NT_6") is None
    assert font.baselineY == 4
    assert font.asciiData == f.AsciiData(0xE8, 0xEB, 0xE8, 0xE9)
    r = font.GetCharRect(0xE9)
    assert (r.x, r.y, r.width, r.height) == (xs[1], 0, 5, 6)
    with pytest.raises(OverflowError):
        font.GetCharRect(300)
    # str up to U+00FF and bytes are the same text.
    assert font.GetStringRect("\xe9 \xea").width == 5 + 3 + 4
    assert font.GetStringRect(b"\xe9 \xea").width == 12
    with pytest.raises(ValueError, match=r"U\+20AC at index 1 is"):
        font.GetStringRect("a\u20ac")
    with pytest.raises(ValueError):
        font.GetStringRect(b"a\0b")
    with pytest.raises(TypeError):
        font.GetStringRect(5)


def test_font_renders_an_image_and_layers(font):
    font, xs, pixels = font
    img = g.IImage(font.CreateImageString("\xe9\xe8", 0, 0, f.HorizontalJustification.HJUSTIFY_LEFT,
                                          f.VerticalJustification.VJUSTIFY_TOP, 0))
    assert (img.width, img.height) == (8, 6)
    for x in range(8):
        for y in range(6):
            src = (xs[1] + x, y) if x < 5 else (xs[0] + x - 5, y)
            want = pixels[src] if pixels[src][3] else (0, 0, 0, 0)
            assert pixel(img, x, y) == want, (x, y)
    box = g.IImage(font.CreateImageString(b"\xe9 \xe9 \xe9", 13, 12, 1, 1, 0))
    assert (box.width, box.height) == (13, 12)  # two lines in a box
    assert font.CreateImageString(b"\xe9 \xe9 \xe9", 13, 6, 1, 1, 0) is None  # does not fit
    layers = g.IImageLayerSeq(font.CreateImageString("\xe9\xea", 0, 0, 1, 1, f.ImageStringFlags.IMGSTR_MULTI_IMAGE))
    assert len(layers) == 2
    assert [(l.pos.x, l.image.width) for l in layers] == [(5.0, 5), (9.0, 4)]
    # Each layer is named after its character, read as font text is.
    assert [l.name for l in layers] == ["\xe9", "\xea"]
    layer = layers[0]
    for given, read in (("caf\xe9", "CAF\xe9"), (b"\xff\x80", "\xff\x80")):  # kept upper-case
        layer.name = given
        assert layer.name == read
    for given, error in (("\u20ac", ValueError), ("a\0b", ValueError), (3, TypeError)):
        with pytest.raises(error):
            layer.name = given


def test_image_string(font):
    font, xs, pixels = font
    s = f.FontManager().CreateImageString()
    assert s.text == "" and s.width == 0 and s.opacity == 1.0
    assert not s.SetText("early")
    s.font = font
    assert s.SetText(b"\xe9\xe8")
    assert s.text == "\xe9\xe8"
    assert (s.width, s.height) == (8, 6)
    s.position = drelscene.Point(100.7, 50.2, 0)
    r = s.renderRect
    assert (r.x, r.y, r.width, r.height) == (96, 47, 8, 6)
    s.hJustify = f.HorizontalJustification.HJUSTIFY_LEFT
    assert s.renderRect.x == 100
    s.flags = f.ImageStringFlags.IMGSTR_MULTI_IMAGE
    assert s.width == 8
    with pytest.raises(ValueError):
        s.SetText("\u0100")
    with pytest.raises(TypeError):
        s.font = 3


LAYERED_PIXEL_CAP = 1 << 24  # of glyph images made for one layered text (README)


@pytest.mark.parametrize("glyph_w, glyph_h", [(255, 255), (65534, 1)])
def test_layered_text_is_capped_in_glyph_pixels(glyph_w, glyph_h):
    # Every character gets a glyph image of its own; a text whose images would
    # pass the cap gives nothing instead of gigabytes.
    img = g.GraphicsSystem().CreateImage(glyph_w + 1, glyph_h, g.PixelFormat.PXL_A8R8G8B8)
    img.Fill(g.Color(1, 1, 1, 1), g.Rect(0, 0, glyph_w, glyph_h))
    font = f.FontManager().CreateFontFromImage(img, "wide_%d" % glyph_w, f.AsciiData(65, 66, 65, 65))
    r = font.GetCharRect(65)
    assert (r.width, r.height) == (glyph_w, glyph_h)
    fit = LAYERED_PIXEL_CAP // (glyph_w * glyph_h)
    multi = f.ImageStringFlags.IMGSTR_MULTI_IMAGE
    layers = g.IImageLayerSeq(font.CreateImageString("A" * fit, 0, 0, 0, 0, multi))
    assert len(layers) == fit
    assert layers[0].image != layers[1].image  # not shared: a script may change one
    assert font.CreateImageString("A" * (fit + 1), 0, 0, 0, 0, multi) is None
    # Clipped into a box the text is refused the same way.
    assert font.CreateImageString("A" * (fit + 1), glyph_w, glyph_h, 0, 0, multi | f.ImageStringFlags.IMGSTR_CLIP) is None


class PyFont(f.IFont):
    """A script's font: every text is drawn as a block one pixel wide per
    character."""

    def __init__(self):
        f.IFont.__init__(self)
        self.texts = []

    @property
    def id(self):
        return "py\xe9"

    def CreateImageString(self, text, cw, ch, hj, vj, flags):
        self.texts.append((text, cw, ch, hj, vj, flags))
        return g.GraphicsSystem().CreateImage(len(text), 3, g.PixelFormat.PXL_A8R8G8B8)


def test_python_font_used_natively_with_high_bytes():
    font = PyFont()
    s = f.FontManager().CreateImageString()
    s.font = font
    s.constrainedWidth = 40
    assert s.SetText(b"caf\xe9")
    # Native code handed the text to the script decoded as Latin-1.
    assert font.texts[-1] == ("caf\xe9", 40, 0, 0, 0, 0)
    assert s.text == "caf\xe9"
    assert (s.width, s.height) == (4, 3)
    s.hJustify = f.HorizontalJustification.HJUSTIFY_RIGHT
    assert font.texts[-1][3] == 2 and len(font.texts) == 2
    s.position = drelscene.Point(1, 2, 3)
    s.opacity = 0.5
    assert len(font.texts) == 2  # neither rebuilds


class Incomplete(f.IFont):
    pass


def test_python_font_without_the_operation():
    s = f.FontManager().CreateImageString()
    s.font = Incomplete()
    with pytest.raises(NotImplementedError):
        s.SetText("x")


def test_core_imports_the_module_on_demand():
    # A fresh interpreter that never imported drelfont: asking the core for
    # the font manager and for a drelfont type imports it.
    import subprocess
    import sys
    code = r"""
import ctypes, hashlib, os, sys
import drel
core = ctypes.PyDLL(os.path.join(os.path.dirname(drel.__file__), "libdrel_core.so"))
core.DrelFindPyType.restype = ctypes.c_void_p
core.DrelFindPyType.argtypes = [ctypes.c_char_p]
core.DrelCreateInstance.restype = ctypes.c_void_p
core.DrelCreateInstance.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
assert "drelfont" not in sys.modules
t = core.DrelFindPyType(b"drelfont.IFont")
assert t == id(sys.modules["drelfont"].IFont)
assert core.DrelCreateInstance(b"drelfont.FontManager", hashlib.md5(b"drelfont.IFontManager").digest())
assert not core.DrelCreateInstance(b"drelfont.Fontmanager", hashlib.md5(b"drelfont.IFontManager").digest())
print("ok")
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
