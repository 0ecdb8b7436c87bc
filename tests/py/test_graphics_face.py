"""The drelgraphics module's Python face: its types in order, the module
functions and type export, images loaded from files, scripts' own images
used by native code, strings read from files, and printing."""
import ctypes
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import drel
import drelres
import drelscene
import drelgraphics as g

# Every type of the module, in the order the module adds them.
ALL_TYPES = [
    "Rect", "ScreenPoint", "Color", "IColorSeq", "PixelFormat", "CompressionType", "VideoMode",
    "IVideoModeEnum", "IPalette", "IImageBase", "IImage", "ICompressedImage", "IImageLayer",
    "IImageLayerSeq", "IImageFrame", "IImageFrameSeq", "IImageAnim", "GeomType", "GeomFlags", "IGeometry",
    "RenderHint", "TargetType", "ClearFlags", "IRenderTarget", "ICamera", "IVideoDevice", "IVideoDevEnum",
    "IPrintDevice", "IPrintDevEnum", "GraphicsHardware", "IGraphicsSystem", "IMngHandler",
]
A8R8G8B8 = g.PixelFormat.PXL_A8R8G8B8


def test_types_in_order_with_their_bases():
    types = [name for name, value in vars(g).items() if isinstance(value, type)]
    assert types == ALL_TYPES
    bases = {
        drel.IObject: ("IColorSeq", "IVideoModeEnum", "IImageLayerSeq", "IImageFrameSeq", "IRenderTarget", "ICamera",
                       "IVideoDevice", "IVideoDevEnum", "IPrintDevice", "IPrintDevEnum", "IGraphicsSystem"),
        drelres.IResource: ("IPalette", "IImageBase", "IImageLayer", "IImageFrame", "IImageAnim", "IGeometry"),
        g.IImageBase: ("IImage", "ICompressedImage"),
        drelres.IResourceFormatHandler: ("IMngHandler",),
        int: ("PixelFormat", "CompressionType", "GeomType", "GeomFlags", "RenderHint", "TargetType", "ClearFlags",
              "GraphicsHardware"),
        object: ("Rect", "ScreenPoint", "Color", "VideoMode"),
    }
    assert sorted(n for names in bases.values() for n in names) == sorted(ALL_TYPES)
    for base, names in bases.items():
        for name in names:
            t = getattr(g, name)
            assert t.__bases__ == (base,), name
            assert t.__module__ == "drelgraphics" and t.__name__ == name


def test_structs_fill_from_optional_values():
    assert (g.Rect().x, g.Rect().y, g.Rect().width, g.Rect().height) == (0, 0, 0, 0)
    r = g.Rect(1, 2)
    assert (r.x, r.y, r.width, r.height) == (1, 2, 0, 0)
    assert (g.ScreenPoint(-3).x, g.ScreenPoint(-3).y) == (-3, 0)
    c = g.Color(0.5, 1)
    assert (c.r, c.g, c.b, c.a) == (0.5, 1.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        g.Rect(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        g.ScreenPoint("x")


def test_struct_fields_hold_32_bit_values_apart():
    cases = [
        (g.Rect, ("x", "y", "width", "height"), (-2 ** 31, 2 ** 31 - 1, -1, 7)),
        (g.ScreenPoint, ("x", "y"), (2 ** 31 - 1, -2 ** 31)),
        (g.VideoMode, ("width", "height", "format"), (2 ** 32 - 1, 0, g.PixelFormat.PXL_A8R8G8B8)),
        (g.Color, ("r", "g", "b", "a"), (0.5, -1.0, 2.0 ** 100, 0.25)),
    ]
    for struct_type, fields, values in cases:
        s = struct_type(*values)
        assert tuple(getattr(s, f) for f in fields) == values, struct_type
        assert s == struct_type(*values) and s != struct_type()


def test_module_functions_ignore_their_arguments():
    assert g.GraphicsSystem(1, 2, 3) == g.GraphicsSystem()  # one graphics system
    assert g.PngHandler() != g.PngHandler()  # a handler per call
    mng = g.MngHandler()
    assert type(mng) is drelres.IResourceFormatHandler and not hasattr(mng, "SetLoadConversion")
    assert g.IMngHandler(mng).format == "mng"


def test_type_export_by_exact_short_name():
    lib = ctypes.PyDLL(g.__file__)
    lib.drelgraphicsGetPyType.restype = ctypes.c_void_p
    lib.drelgraphicsGetPyType.argtypes = [ctypes.c_char_p]
    for name in ALL_TYPES:
        assert lib.drelgraphicsGetPyType(name.encode()) == id(getattr(g, name)), name
    for missing in (b"drelgraphics.IImage", b"iimage", b"IImag", b"IImageX", b"", b"GraphicsSystem"):
        assert lib.drelgraphicsGetPyType(missing) is None
    code = (
        "import ctypes, importlib.util\n"
        "lib = ctypes.PyDLL(importlib.util.find_spec('drelgraphics').origin)\n"
        "lib.drelgraphicsGetPyType.restype = ctypes.c_void_p\n"
        "before = lib.drelgraphicsGetPyType(b'IImage')\n"
        "import drelgraphics\n"
        "assert before == id(drelgraphics.IImage), (before, id(drelgraphics.IImage))\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert r.returncode == 0, r.stderr


def test_png_loaded_through_the_resource_manager(tmp_path, monkeypatch):
    PIL = pytest.importorskip("PIL.Image")
    monkeypatch.chdir(tmp_path)
    PIL.new("RGBA", (5, 3), (10, 20, 30, 40)).save("rgba.png")
    pal = PIL.new("P", (3, 2))
    pal.putpalette([10, 20, 30, 40, 50, 60] + [0] * 762)
    pal.putpixel((1, 0), 1)
    pal.save("pal.png")
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    cases = [
        # file, size, format, stride, first bytes
        ("rgba.png", (5, 3), g.PixelFormat.PXL_A8R8G8B8, 20, [30, 20, 10, 40]),
        ("pal.png", (3, 2), g.PixelFormat.PXL_PAL8, 4, [0, 1, 0]),
    ]
    for name, (w, h), fmt, stride, first in cases:
        img = g.IImage(rm.Load(name))
        assert (img.width, img.height, img.pixelFmt, img.stride) == (w, h, fmt, stride)
        assert isinstance(img.pixelFmt, g.PixelFormat)
        data = img.imgData
        assert len(data) == stride * h
        assert [data[i] for i in range(len(first))] == first
        # The file's palette is not read; images carry no locator.
        assert img.palette is None and img.alphaMask is None
        assert img.locator == "" and img.priority == drelres.ResourcePriority.PRIORITY_DEFAULT
        assert img.size == 64 + stride * h
    assert rm.Load("missing.png") is None


class PyImage(g.IImage):
    """A script's image over a byte sequence it keeps."""

    def __init__(self, width, height, stride, nbytes, fmt=A8R8G8B8):
        g.IImage.__init__(self)
        self._size = (width, height, stride)
        self._fmt = fmt
        self._data = drel.System().CreateByteSeq()
        self._data.Resize(nbytes)

    width = property(lambda self: self._size[0])
    height = property(lambda self: self._size[1])
    stride = property(lambda self: self._size[2])
    pixelFmt = property(lambda self: self._fmt)
    imgData = property(lambda self: self._data)
    palette = property(lambda self: None)

    def put(self, x, y, bgra):
        for i, v in enumerate(bgra):
            self._data[y * self.stride + x * 4 + i] = v


def pixels(img):
    data = img.imgData
    return [data[i] for i in range(len(data))]


def test_python_image_is_a_source_of_native_copy():
    src = PyImage(2, 2, 8, 16)
    src.put(0, 0, (1, 2, 3, 255))
    src.put(1, 1, (4, 5, 6, 128))
    dst = g.GraphicsSystem().CreateImage(3, 3, A8R8G8B8)
    dst.Copy(src, g.Rect(1, 1, 2, 2), g.Rect(0, 0, 2, 2))
    px = pixels(dst)
    at = lambda x, y: px[y * 12 + x * 4:y * 12 + x * 4 + 4]
    assert at(1, 1) == [1, 2, 3, 255] and at(2, 2) == [4, 5, 6, 128]
    assert at(0, 0) == [0, 0, 0, 0] and at(2, 1) == [0, 0, 0, 0]
    # The rectangles are required: None is refused before anything is called.
    with pytest.raises(TypeError):
        dst.Copy(src, None, g.Rect(0, 0, 2, 2))
    with pytest.raises(TypeError):
        dst.Fill(g.Color(1, 1, 1, 1), None)


def test_lying_python_image_is_refused():
    # Run apart: before the mend the native read runs far past the bytes.
    code = textwrap.dedent("""
        import drel, drelgraphics as g
        class Liar(g.IImage):
            def __init__(self):
                g.IImage.__init__(self)
                self.data = drel.System().CreateByteSeq()
                self.data.Resize(16)
            width = height = property(lambda self: 1024)
            stride = property(lambda self: 4096)
            pixelFmt = property(lambda self: g.PixelFormat.PXL_A8R8G8B8)
            imgData = property(lambda self: self.data)
            palette = property(lambda self: None)
        dst = g.GraphicsSystem().CreateImage(1024, 1024, g.PixelFormat.PXL_A8R8G8B8)
        dst.Copy(Liar(), g.Rect(0, 0, 1024, 1024), g.Rect(0, 0, 1024, 1024))
        data = dst.imgData
        assert all(data[i] == 0 for i in range(0, len(data), 4099)), "pixels came from outside the bytes"
        print("refused")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, timeout=60)
    assert r.returncode == 0 and "refused" in r.stdout, r.stderr[-2000:]


def test_python_images_answer_only_through_what_they_define():
    class NoFill(g.IImage):
        pass

    with pytest.raises(NotImplementedError):
        NoFill().Fill(g.Color(), g.Rect())
    # Native code asking a script's object for another interface gets
    # nothing: composited as an image base, it draws nothing.
    src = PyImage(1, 1, 4, 4)
    src.put(0, 0, (9, 9, 9, 255))
    dst = g.GraphicsSystem().CreateImage(1, 1, A8R8G8B8)
    dst.Composite(src, 1.0, g.Rect(0, 0, 1, 1), g.Rect(0, 0, 1, 1))
    assert pixels(dst) == [0, 0, 0, 0]
    # A script's value sequence gets no implementation of its own.
    class Colors(g.IColorSeq):
        pass

    with pytest.raises(TypeError):
        len(Colors())


def write_rle(path, names, stream, original):
    """A run-length animation file: one frame, one 1 x 1 A8R8G8B8 layer per name."""
    out = struct.pack("<IfII", 0x726C65F2, 10.0, 1, 0)
    out += struct.pack("<fffI", 0, 0, 0, len(names))
    for name in names:
        out += struct.pack("<fffI", 1, 2, 0, 0) + name.ljust(64, b"\0")
        out += struct.pack("<IIIIIII", A8R8G8B8, 1, 1, 0, original, 1, len(stream)) + stream
    with open(path, "wb") as f:
        f.write(out)


class PyLayer(g.IImageLayer):
    def __init__(self, name, image):
        g.IImageLayer.__init__(self)
        self._name, self._image = name, image

    name = property(lambda self: self._name)
    image = property(lambda self: self._image)
    pos = property(lambda self: drelscene.Point(0, 0, 0))
    imageFlags = property(lambda self: 0)


def test_names_read_from_files_are_not_utf8(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    img = g.GraphicsSystem().CreateImage(1, 1, A8R8G8B8)
    img.Fill(g.Color(1, 0, 0, 1), g.Rect(0, 0, 1, 1))
    packed = img.Compress(g.CompressionType.COMPRESS_DRLE)
    stream = bytes(packed.imgData[i] for i in range(len(packed.imgData)))
    write_rle("a.rle", [b"caf\xe9 \xff", b"arm"], stream, packed.originalSize)
    rle = g.RleHandler()
    anim = g.IImageAnim(rle.Load("a.rle"))
    frame = anim.frames[0]
    layer = frame.layers[0]
    name = layer.name  # the bytes kept, ASCII letters upper-cased, read as Latin-1 like font text
    assert name == "CAF\xe9 \xff"
    assert name.encode("latin-1") == b"CAF\xe9 \xff"
    assert frame.GetLayer(name) is not None and frame.GetLayer(b"CAF\xe9 \xff") is not None
    assert frame.GetLayer("CAF\xe8 \xff") is None  # other bytes
    layer.name = name
    assert layer.name == name
    # A script's layer whose name carries such bytes is saved with them.
    frame.layers[1] = PyLayer("x\xe9", layer.image)
    assert rle.Save(anim, "b.rle")
    saved = open("b.rle", "rb").read()
    assert b"CAF\xe9 \xff\0" in saved and b"x\xe9\0" in saved
    back = g.IImageAnim(rle.Load("b.rle")).frames[0].layers
    assert [back[0].name, back[1].name] == ["CAF\xe9 \xff", "X\xe9"]


# ---- printing ----

def run_printing(code):
    """Runs a script where no printer can be found, so nothing is printed."""
    env = dict(os.environ, CUPS_SERVER="/nonexistent/drel-cups.sock")
    env.pop("PRINTER", None)
    env.pop("LPDEST", None)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    return r.stdout


def test_print_devices():
    gs = g.GraphicsSystem()
    assert gs.printDevices is None  # no list of printers exists
    a, b = gs.primaryPrintDev, gs.primaryPrintDev
    assert isinstance(a, g.IPrintDevice) and a != b
    with pytest.raises(AttributeError):
        gs.primaryPrintDev = a


def test_python_print_device():
    class Device(g.IPrintDevice):
        def CreateRenderTarget(self):
            self.asked = True
            return None

    d = Device()
    assert g.IPrintDevice.CreateRenderTarget(d) is None and d.asked  # through its native form


def test_print_target_from_scripts():
    out = run_printing("""
        import drelgraphics as g
        gs = g.GraphicsSystem()
        dev = gs.primaryPrintDev
        t = dev.CreateRenderTarget()
        assert isinstance(t, g.IRenderTarget) and t == dev.CreateRenderTarget()
        assert t.title is None
        assert (t.width, t.height, t.format) == (0, 0, g.PixelFormat.PXL_R8G8B8)
        img = gs.CreateImage(100, 50, g.PixelFormat.PXL_A8R8G8B8)
        t.RenderImage(img, 1.0, g.Rect(10, 20, 100, 50), g.Rect(0, 0, 100, 50))
        t.RenderImage(img, 1.0, g.Rect(200, 0, 100, 50), g.Rect(0, 0, 100, 50))
        r = t.viewport
        assert (t.width, t.height, r.x, r.y, r.width, r.height) == (290, 70, 10, 0, 290, 70)
        assert not t.RenderEnd()  # no printer: nothing printed, the page is dropped
        assert (t.width, t.height) == (0, 0)
        # A first page larger than 5000 pixels either way is refused like any growth.
        small = gs.CreateImage(4, 4, g.PixelFormat.PXL_A8R8G8B8)
        for w, h, made in ((5001, 10, 0), (10, 5001, 0), (5000, 10, 5000)):
            t.RenderImage(small, 1.0, g.Rect(0, 0, w, h), g.Rect(0, 0, 4, 4))
            assert t.width == made, (w, h, t.width)
            t.RenderEnd()
        print("ok")
    """)
    assert out.strip() == "ok"
