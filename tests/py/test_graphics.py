"""The drelgraphics module, image side: images, palettes, animations and the handlers."""
import os

import pytest

import drel
import drelres
import drelgraphics as g


def test_types_and_enums():
    for name in ("Rect", "ScreenPoint", "Color", "IColorSeq", "PixelFormat", "CompressionType", "IPalette",
                 "IImageBase", "IImage", "ICompressedImage", "IImageLayer", "IImageLayerSeq", "IImageFrame",
                 "IImageFrameSeq", "IImageAnim", "GeomType", "GeomFlags", "IGeometry", "GraphicsHardware",
                 "IGraphicsSystem"):
        assert hasattr(g, name), name
    assert g.PixelFormat.PXL_A8R8G8B8 == 12
    assert g.GeomType.GEOMTYPE_TRI_FAN == 5
    assert issubclass(g.IImage, g.IImageBase)
    assert issubclass(g.IImageBase, drelres.IResource)
    r = g.Rect(1, 2, 3, 4)
    assert (r.x, r.height) == (1, 4)


def test_image_fill_compress_and_pixel_lookup():
    gs = g.GraphicsSystem()
    img = gs.CreateImage(4, 2, g.PixelFormat.PXL_A8R8G8B8)
    assert img.stride == 16 and img.width == 4 and img.pixelFmt == g.PixelFormat.PXL_A8R8G8B8
    img.Fill(g.Color(1.0, 0.0, 0.0, 1.0), g.Rect(0, 0, 2, 2))
    data = img.imgData
    assert [data[i] for i in range(4)] == [0, 0, 255, 255]
    c = img.Compress(g.CompressionType.COMPRESS_DRLE)
    assert c.compressedSize == c.imgData.__len__()
    px = c.GetPixelColor(0, 0, None)
    assert (px.r, px.a) == (1.0, 1.0)
    assert c.GetPixelColor(3, 1, None).a == 0.0
    assert img.Compress(0) is None
    assert gs.CreateImage(-1, 1, g.PixelFormat.PXL_A8) is None


def test_geometry_and_animation_objects():
    gs = g.GraphicsSystem()
    geo = gs.CreateGeometry(g.GeomFlags.GEOMFLAG_XYZ | g.GeomFlags.GEOMFLAG_DIFFUSE)
    assert geo.vertices is not None and geo.normals is None and geo.size == 64
    assert gs.CreateGeometry(g.GeomFlags.GEOMFLAG_TEX1D | g.GeomFlags.GEOMFLAG_TEX2D) is None

class PyPalette(g.IPalette):
    """A script's palette that hands out another palette's entries."""

    def __init__(self, inner):
        g.IPalette.__init__(self)
        self.inner = inner
        self.asked = 0

    @property
    def packedColors(self):
        self.asked += 1
        return self.inner.packedColors


def test_python_palette_serves_pixel_lookup(tmp_path, monkeypatch):
    import struct
    monkeypatch.chdir(tmp_path)
    with open("m.tga", "wb") as f:
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, 2, 24, 0, 0, 2, 1, 8, 0x20))
        f.write(bytes([0, 0, 0, 0, 0, 255]) + bytes([1, 0]))
    img = g.IImage(g.TargaHandler().Load("m.tga"))
    assert img.pixelFmt == g.PixelFormat.PXL_PAL8
    c = img.Compress(g.CompressionType.COMPRESS_DRLE)
    pal = PyPalette(img.palette)
    px = c.GetPixelColor(0, 0, pal)
    assert (px.r, px.g, px.b, px.a) == (1.0, 0.0, 0.0, 1.0)
    assert pal.asked >= 1

def test_rle_and_tga_handlers_round_trip(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    import struct
    with open("a.tga", "wb") as f:
        f.write(struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 1, 32, 0x28))
        f.write(bytes([1, 2, 3, 255, 4, 5, 6, 128]))
    tga = g.TargaHandler()
    img = g.IImage(tga.Load("a.tga"))
    assert img is not None and img.width == 2
    rle = g.RleHandler()
    assert rle.format == "rle"


def test_png_handler_with_pil(tmp_path, monkeypatch):
    PIL = pytest.importorskip("PIL.Image")
    monkeypatch.chdir(tmp_path)
    PIL.new("RGBA", (3, 2), (10, 20, 30, 40)).save("p.png")
    h = g.PngHandler()
    img = g.IImage(h.Load("p.png"))
    assert img is not None
    assert [img.imgData[i] for i in range(4)] == [30, 20, 10, 40]
    assert h.Save(img, "q.png")
    assert PIL.open("q.png").getpixel((2, 1)) == (10, 20, 30, 40)


def test_mng_and_anim_handlers(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    mng = g.IMngHandler(g.MngHandler())
    assert mng.GetLoadConversion(g.PixelFormat.PXL_R8G8B8) == g.PixelFormat.PXL_R8G8B8
    with open("a.anim", "w") as f:
        f.write("<anim><frame><offset x='3' y='4'/><layer><name value='head'/></layer></frame></anim>")
    anim = g.IImageAnim(g.AnimHandler().Load("a.anim"))
    assert anim.framesPerSecond == 10.0
    frame = anim.frames[0]
    assert (frame.pos.x, frame.pos.y) == (3.0, 4.0)
    assert frame.layers[0].name == "HEAD"
    assert mng.Save(anim, "a.mng")
    back = g.IImageAnim(mng.Load("a.mng"))
    assert len(back.frames) == 1 and len(back.frames[0].layers) == 0  # layers without images are left out


# Layer names in animation XML: the parser hands UTF-8 (whatever the file's
# encoding), layers keep Latin-1. A name beyond Latin-1 is refused (told on
# stderr while the resource manager is verbose): the layer keeps the name it
# had, and nothing else in the file is lost.
ANIM_NAMES = {
    "accented, UTF-8": ("<anim><frame><layer><name value='éa'/></layer><layer><name value='Ñandú ÿ'/></layer>"
                        "</frame></anim>".encode(), ["éA", "ÑANDú ÿ"], [0, 0]),
    "accented, declared Latin-1": ("<?xml version='1.0' encoding='ISO-8859-1'?><anim><frame><layer>"
                                   "<name value='éa'/></layer><layer><name value='Ñandú ÿ'/></layer>"
                                   "</frame></anim>".encode("latin-1"), ["éA", "ÑANDú ÿ"], [0, 0]),
    "beyond Latin-1": ("<anim><frame><layer><name value='first'/><name value='a€'/><offset x='5'/></layer>"
                       "<layer><name value='b'/><offset x='7'/></layer></frame></anim>".encode(),
                       ["FIRST", "B"], [5, 7]),
}


@pytest.mark.parametrize("case", sorted(ANIM_NAMES))
@pytest.mark.parametrize("verbose", [0, 1])
def test_anim_layer_names_are_latin1(tmp_path, monkeypatch, capfd, case, verbose):
    monkeypatch.chdir(tmp_path)
    data, names, xs = ANIM_NAMES[case]
    with open("n.anim", "wb") as f:
        f.write(data)
    rm = drelres.ResourceManager()
    was = rm.verboseOutput
    rm.verboseOutput = verbose
    try:
        anim = g.IImageAnim(g.AnimHandler().Load("n.anim"))
    finally:
        rm.verboseOutput = was
    layers = anim.frames[0].layers
    assert [l.name for l in layers] == names
    assert [l.pos.x for l in layers] == xs
    told = [line for line in capfd.readouterr().err.splitlines() if "n.anim" in line]
    if case == "beyond Latin-1" and verbose:
        assert len(told) == 1 and "layer name refused: \"a€\" holds" in told[0] and "U+20AC at index 1" in told[0], told
    else:
        assert told == []


# ---------------------------------------------------------------------------
# Hostile files, script-implemented objects and real files.

import glob
import json
import struct
import subprocess
import sys
import textwrap
import zlib


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def mng_chunk(kind, data):
    return png_chunk(kind, data)


MNG_SIG = b"\x8aMNG\r\n\x1a\n"
PNG_SIG = b"\x89PNG\r\n\x1a\n"


def mng_one_image(width, height, colour, idat):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)
    return (MNG_SIG + mng_chunk(b"FRAM", b"") + mng_chunk(b"IHDR", ihdr) + mng_chunk(b"IDAT", idat)
            + mng_chunk(b"IEND", b"") + mng_chunk(b"MEND", b""))


def rle_one_layer(width, height, stream):
    head = struct.pack("<IfII", 0x726C65F2, 10.0, 1, 0) + struct.pack("<fffI", 0, 0, 0, 1)
    layer = struct.pack("<fffI", 0, 0, 0, 0) + bytes(64)
    layer += struct.pack("<IIIIIII", 12, width, height, 0, 0, 1, len(stream))
    return head + layer + stream


HOSTILE = {
    # A 134-byte MNG declaring 4 x 83,886,082 RGB pixels over one row.
    "big.mng": mng_one_image(4, 83886082, 2, zlib.compress(bytes(13))),
    # 10^8 rows over one row of data.
    "tall.mng": mng_one_image(1, 100000000, 0, zlib.compress(bytes(2))),
    # 64 MiB of RGBA within every limit, but over a stream of a few bytes.
    "unbacked.mng": mng_one_image(4096, 4096, 6, zlib.compress(bytes(17))),
    # The 18-byte header of 65535 x 8191 at 32 bits, no pixels.
    "big.tga": struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 65535, 8191, 32, 0),
    # Layers 0 wide and 2^31-1 high.
    "tall.rle": rle_one_layer(0, 0x7FFFFFFF, b""),
    # Animation files naming themselves and each other.
    "self.anim": b'<doc><resource filename="self.anim"/></doc>',
    "loop.anim": b'<anim><frame><layer><resource filename="loop.anim"/></layer></frame></anim>',
    "a.anim": b"<anim><frame><layer>" + b'<resource filename="b.anim"/>' * 8 + b"</layer></frame></anim>",
    "b.anim": b"<anim><frame><layer>" + b'<resource filename="a.anim"/>' * 8 + b"</layer></frame></anim>",
}

HOSTILE_LOADER = textwrap.dedent("""
    import json, math, resource, sys
    import drelres, drelgraphics as g
    rm = drelres.ResourceManager()
    rm.verboseOutput = 0
    for h in (g.MngHandler(), g.TargaHandler(), g.RleHandler(), g.AnimHandler()):
        rm.RegisterFormatHandler(h)
    # What the loads may cost: one to two seconds of processor time, and the
    # memory they keep (measured below).
    used = resource.getrusage(resource.RUSAGE_SELF)
    cpu = math.ceil(used.ru_utime + used.ru_stime) + 1
    resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
    results = {}
    for name in sys.argv[1:]:
        r = rm.Load(name)
        results[name] = r is not None
        del r
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - used.ru_maxrss
    print(json.dumps({"results": results, "grown_kb": grown}))
""")


@pytest.mark.skipif(os.environ.get("DREL_SANITIZED") == "1",
                    reason="AddressSanitizer reserves more address space than the limit, and its quarantine grows the"
                           " memory measured; the fuzz targets run these parsers under it")
def test_small_hostile_files_cost_little(tmp_path):
    for name, data in HOSTILE.items():
        (tmp_path / name).write_bytes(data)

    def limits():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))

    r = subprocess.run([sys.executable, "-c", HOSTILE_LOADER] + sorted(HOSTILE), cwd=tmp_path, capture_output=True,
                       text=True, timeout=60, preexec_fn=limits)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["grown_kb"] < 64 * 1024
    expected = {name: name in ("loop.anim", "a.anim", "b.anim") for name in HOSTILE}
    assert out["results"] == expected


class ScriptImage(g.IImage):
    """A script's image whose sizes need not fit its bytes."""

    def __init__(self, width, height, stride, data):
        g.IImage.__init__(self)
        self._w, self._h, self._stride = width, height, stride
        self._data = drel.System().CreateByteSeq()
        self._data.Resize(len(data))
        for i, b in enumerate(data):
            self._data[i] = b

    pixelFmt = property(lambda self: g.PixelFormat.PXL_A8R8G8B8)
    width = property(lambda self: self._w)
    height = property(lambda self: self._h)
    stride = property(lambda self: self._stride)
    imgData = property(lambda self: self._data)
    palette = property(lambda self: None)
    size = property(lambda self: 64 + len(self._data))


def test_script_image_that_cannot_hold_its_rows_is_drawn_as_nothing():
    gs = g.GraphicsSystem()
    bad = ScriptImage(1024, 1024, 4096, b"\xab" * 16)
    dst = gs.CreateImage(1024, 1024, g.PixelFormat.PXL_A8R8G8B8)
    whole = g.Rect(0, 0, 1024, 1024)
    dst.Copy(bad, whole, whole)
    dst.Composite(bad, 1.0, whole, whole)
    data = dst.imgData
    assert not any(data[i] for i in range(0, 64 * 4096, 97))
    # An image whose sizes fit is drawn as usual.
    good = ScriptImage(2, 2, 8, bytes(range(1, 17)))
    dst.Copy(good, g.Rect(0, 0, 2, 2), g.Rect(0, 0, 2, 2))
    assert [data[i] for i in range(8)] == list(range(1, 9))
    assert [data[dst.stride + i] for i in range(8)] == list(range(9, 17))


def test_get_load_conversion_is_a_plain_integer():
    mng = g.IMngHandler(g.MngHandler())
    r = mng.GetLoadConversion(g.PixelFormat.PXL_R8G8B8)
    assert type(r) is int and r == 10


class ScriptFrame(g.IImageFrame):
    """A script's frame without a position."""

    def __init__(self, layers):
        g.IImageFrame.__init__(self)
        self._layers = layers

    layers = property(lambda self: self._layers)
    pos = property(lambda self: None)
    size = property(lambda self: 20)


class ScriptLayer(g.IImageLayer):
    """A script's layer without a position."""

    def __init__(self, image):
        g.IImageLayer.__init__(self)
        self._image = image

    @property
    def image(self):
        return self._image

    @image.setter
    def image(self, value):
        self._image = value

    pos = property(lambda self: None)
    name = property(lambda self: "script")
    imageFlags = property(lambda self: 0)
    size = property(lambda self: 40)


def test_saving_script_frames_and_layers_without_positions(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "two.anim").write_text("<anim><frame><layer/></frame><frame/></anim>")
    anim = g.IImageAnim(g.AnimHandler().Load("two.anim"))
    gs = g.GraphicsSystem()
    img = gs.CreateImage(2, 1, g.PixelFormat.PXL_A8R8G8B8)
    img.Fill(g.Color(0.0, 1.0, 0.0, 1.0), g.Rect(0, 0, 2, 1))
    frames = anim.frames
    layers = frames[0].layers
    layers[0] = ScriptLayer(img)
    frames[1] = ScriptFrame(layers)
    mng = g.IMngHandler(g.MngHandler())
    assert mng.Save(anim, "p.mng")
    back = g.IImageAnim(mng.Load("p.mng"))
    assert len(back.frames) == 2
    layer = back.frames[1].layers[0]
    assert (layer.pos.x, layer.pos.y, layer.name) == (0.0, 0.0, "SCRIPT")
    assert g.RleHandler().Save(anim, "p.rle")
    back = g.IImageAnim(g.RleHandler().Load("p.rle"))
    assert back.frames[1].layers[0].pos.x == 0.0


class KeepingStream(drelres.IStream):
    """A script's stream that keeps every buffer it is handed."""

    def __init__(self, data=b""):
        drelres.IStream.__init__(self)
        self.data = bytearray(data)
        self.at = 0
        self.kept = []

    def Read(self, buf, n):
        self.kept.append(buf)
        part = self.data[self.at:self.at + n]
        buf.Resize(len(part))
        for i, b in enumerate(part):
            buf[i] = b
        self.at += len(part)
        return len(part) > 0

    def ReadLine(self, buf):
        return False

    def Write(self, buf):
        self.kept.append(buf)
        self.data += bytes(buf)
        return True

    def Seek(self, offset, direction):
        self.at = offset if direction == 0 else self.at + offset if direction == 1 else len(self.data) + offset
        return True

    size = property(lambda self: len(self.data))
    pos = property(lambda self: self.at)


def test_buffers_handed_to_script_streams_outlive_the_call():
    PIL = pytest.importorskip("PIL.Image")
    import io
    png = io.BytesIO()
    PIL.new("RGBA", (3, 2), (10, 20, 30, 40)).save(png, "PNG")
    tga = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 2, 1, 32, 0x28) + bytes(range(8))
    sm = drelres.StreamManager()
    streams = []
    loaded = {}
    for name, handler, data in (("k.png", g.PngHandler(), png.getvalue()), ("k.tga", g.TargaHandler(), tga)):
        s = KeepingStream(data)
        sm.CacheStream(s, name)
        streams.append(s)
        loaded[name] = handler.Load(name)
        assert loaded[name] is not None
    sm.CacheStream(KeepingStream(b"<anim><frame><layer/></frame></anim>"), "k.anim")
    anim = g.IImageAnim(g.AnimHandler().Load("k.anim"))
    anim.frames[0].layers[0].image = g.GraphicsSystem().CreateImage(2, 2, g.PixelFormat.PXL_A8R8G8B8)
    for name, handler in (("o.mng", g.MngHandler()), ("o.rle", g.RleHandler())):
        out = KeepingStream()
        sm.CacheStream(out, name)
        streams.append(out)
        assert handler.Save(anim, name)
        back = KeepingStream(out.data)
        sm.CacheStream(back, "back" + name)
        streams.append(back)
        assert handler.Load("back" + name) is not None
        sm.UncacheStream(out)
        sm.UncacheStream(back)
    img = g.IImage(loaded["k.png"])
    out = KeepingStream()
    sm.CacheStream(out, "o.png")
    streams.append(out)
    assert g.PngHandler().Save(img, "o.png")
    for name in ("k.png", "k.tga", "k.anim", "o.png"):
        sm.UncacheStream(sm.OpenStream(name, drelres.Mode.OPEN_READ))
    for s in streams:
        assert s.kept
        for buf in s.kept:
            assert len(buf) == 0
            with pytest.raises(IndexError):
                buf[0]


def test_quiet_resource_manager_stays_quiet_at_exit(tmp_path):
    (tmp_path / "x.anim").write_text("<anim><frame/></anim>")
    script = textwrap.dedent("""
        import drelres, drelgraphics as g
        rm = drelres.ResourceManager()
        rm.verboseOutput = 0
        rm.RegisterFormatHandler(g.AnimHandler())
        kept = rm.Load("x.anim")
        assert kept is not None
    """)
    r = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""


def png_file(ihdr, chunks, rows):
    return (PNG_SIG + png_chunk(b"IHDR", ihdr) + b"".join(chunks) + png_chunk(b"IDAT", zlib.compress(rows))
            + png_chunk(b"IEND", b""))


def test_png_palette_index_past_the_palette_and_bad_crcs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    ihdr = struct.pack(">IIBBBBB", 2, 1, 8, 3, 0, 0, 0)
    good = png_file(ihdr, [png_chunk(b"PLTE", b"\xff\0\0\0\xff\0")], b"\0\x01\x05")
    (tmp_path / "index.png").write_bytes(good)
    img = g.IImage(g.PngHandler().Load("index.png"))
    assert img.pixelFmt == g.PixelFormat.PXL_PAL8
    assert [img.imgData[i] for i in range(2)] == [1, 5]
    # A bad CRC stays fatal, in the image data and in an ancillary chunk.
    at = good.index(b"IDAT")
    n = struct.unpack(">I", good[at - 4:at])[0]
    bad = bytearray(good)
    bad[at + 4 + n] ^= 0xFF
    (tmp_path / "crc.png").write_bytes(bytes(bad))
    text = png_chunk(b"tEXt", b"Comment\0hello")
    text = text[:-1] + bytes([text[-1] ^ 0xFF])
    (tmp_path / "text.png").write_bytes(png_file(ihdr, [png_chunk(b"PLTE", b"\xff\0\0\0\xff\0"), text], b"\0\x01\x00"))
    assert g.PngHandler().Load("crc.png") is None
    assert g.PngHandler().Load("text.png") is None


ICONS = sorted(glob.glob("/usr/share/icons/*/48x48/apps/*.png"))


@pytest.mark.skipif(not ICONS, reason="no 48x48 application icons on this machine")
def test_system_icons_load_like_pil():
    PIL = pytest.importorskip("PIL.Image")
    h = g.PngHandler()
    layouts = {2: ("RGB", (2, 1, 0)), 6: ("RGBA", (2, 1, 0, 3)), 0: ("L", (0,)), 4: ("LA", (0, 1)), 3: ("P", (0,))}
    compared = 0
    for path in ICONS:
        with open(path, "rb") as f:
            head = f.read(33)
        depth, colour = head[24], head[25]
        r = h.Load(path)
        if depth != 8:
            assert r is None, path  # only 8 bits per channel are read
            continue
        img = g.IImage(r)
        assert img is not None, path
        pil = PIL.open(path)
        assert (img.width, img.height) == pil.size
        mode, order = layouts[colour]
        if img.pixelFmt in (g.PixelFormat.PXL_R5G6B5, g.PixelFormat.PXL_X1R5G5B5, g.PixelFormat.PXL_A1R5G5B5):
            continue  # 5-bit files are stored converted
        pixels = pil.convert(mode).tobytes() if mode != "P" else pil.tobytes()
        data = bytes(img.imgData)
        n = len(order)
        for y in range(img.height):
            row = data[y * img.stride:y * img.stride + img.width * n]
            want = pixels[y * img.width * n:(y + 1) * img.width * n]
            assert bytes(row[i + order[k]] for i in range(0, len(row), n) for k in range(n)) == want, path
        compared += 1
    assert compared or all(open(p, "rb").read(25)[24] != 8 for p in ICONS)
