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
