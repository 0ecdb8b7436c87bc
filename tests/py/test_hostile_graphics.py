"""Script objects that change what drelgraphics, drelfont and drelsprite hold
while native code calls them: palettes that hand out new entries on every
read, listeners that grow a palette or replace a text while it is drawn,
accessors that drop what the caller took from the target, the animation or
the image string, and `__del__` methods that queue images while a frame's
queue is emptied. Each case runs in a process of its own (hostile_kit), so
the sanitizer build checks every one of them; each checks what was drawn or
kept as well."""
import glob
import os

import pytest

from hostile_kit import run_case
from test_display import read_bmp

PRELUDE = """
import glob, os, struct, sys, time
import drel, drelfont as f, drelgraphics as g, drelres
PF = g.PixelFormat
gs = g.GraphicsSystem()
rm = drelres.ResourceManager()
rm.verboseOutput = 0
GREEN = 0xFF00FF00

def pal8(width, height, index):
    # A PXL_PAL8 image of one palette index, compressed; no palette of its own.
    img = gs.CreateImage(width, height, PF.PXL_PAL8)
    data = img.imgData
    for i in range(len(data)):
        data[i] = index
    return img.Compress(g.CompressionType.COMPRESS_DRLE)

def tga_pal8(path, colours, indexes):
    # A colour-mapped TGA (24-bit map, top-down), loaded: a PXL_PAL8 image
    # with a palette of the module's own.
    with open(path, "wb") as out:
        out.write(struct.pack("<BBBHHBHHHHBB", 0, 1, 1, 0, len(colours), 24, 0, 0, len(indexes), 1, 8, 0x20))
        for c in colours:
            out.write(bytes([c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF]))
        out.write(bytes(indexes))
    return g.IImage(g.TargaHandler().Load(path))

def pixels(img, count):
    data = img.imgData
    return [struct.unpack_from("<I", bytes(data[i] for i in range(4 * k, 4 * k + 4)))[0] for k in range(count)]

class Sink(drelres.IResourceNotificationSink):
    # Calls `act` once for the first notification of `code` after arm().
    def __init__(self, code, act):
        drelres.IResourceNotificationSink.__init__(self)
        self.code, self.act, self.armed = code, act, False
    def arm(self):
        self.armed = True
    def Notify(self, res, code):
        if self.armed and code == self.code:
            self.armed = False
            self.act(res)

class ScriptImage(g.IImage):
    def __init__(self, w=8, h=8):
        g.IImage.__init__(self)
        self.w, self.h = w, h
        self._d = drel.System().CreateByteSeq()
        self._d.Resize(w * h * 4)
    width = property(lambda s: s.w)
    height = property(lambda s: s.h)
    stride = property(lambda s: s.w * 4)
    pixelFmt = property(lambda s: PF.PXL_A8R8G8B8)
    imgData = property(lambda s: s._d)
    palette = property(lambda s: None)

def new_target():
    return gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(64, 48, PF.PXL_X8R8G8B8), 0, 1)

class MeddlingLayer(g.IImageLayer):
    # A layer without image whose image, when asked, runs `act` first.
    def __init__(self, act):
        g.IImageLayer.__init__(self)
        self.act = act
    @property
    def image(self):
        self.act()
        return None
    name = property(lambda s: "META")
    pos = property(lambda s: None)
    imageFlags = property(lambda s: 0)

def glyph_strip(w):
    # The glyphs A and B, w pixels wide, each closed by a transparent column.
    img = gs.CreateImage(2 * w + 2, 4, PF.PXL_A8R8G8B8)
    img.Fill(g.Color(1, 1, 1, 1), g.Rect(0, 0, w, 4))
    img.Fill(g.Color(1, 1, 1, 1), g.Rect(w + 1, 0, w, 4))
    return img
AB = f.AsciiData(65, 67, 65, 65)
"""

# A script palette that makes its 256 green entries anew on every read and
# keeps none of them: the sequence lives as long as the caller holds it.
FRESH_PALETTE = """
class FreshPalette(g.IPalette):
    def __init__(self):
        g.IPalette.__init__(self)
        self.reads = 0
    @property
    def packedColors(self):
        self.reads += 1
        seq = drel.System().CreateUInt32Seq()
        seq.Resize(256)
        for i in range(256):
            seq[i] = GREEN
        return seq
"""

CASES = {
    # A compressed image composited with a script's palette: the entries
    # are read after the palette's sequence was released.
    "rle_script_palette_composite": FRESH_PALETTE + """
rle = pal8(16, 4, 1)
pal = FreshPalette()
rle.palette = pal
dst = gs.CreateImage(16, 4, PF.PXL_X8R8G8B8)
for alpha in (1.0, 0.5):
    dst.Fill(g.Color(0, 0, 0, 0), g.Rect(0, 0, 16, 4))
    dst.Composite(rle, alpha, g.Rect(0, 0, 16, 4), g.Rect(0, 0, 16, 4))
    want = GREEN if alpha == 1.0 else 0x00007F00
    assert set(pixels(dst, 64)) == {want}, [hex(p) for p in pixels(dst, 16)]
assert pal.reads == 2
""",
    # The same with the module's own palette, whose sequence a listener of
    # its announcement grows (and so moves) during the blit.
    "rle_palette_grown_by_a_listener": """
src = tga_pal8("p.tga", [0xFF0000, GREEN], [1, 1])
rle = src.Compress(g.CompressionType.COMPRESS_DRLE)
rle.palette = src.palette
def grow(res):
    seq = src.palette.packedColors
    seq.Resize(100000)
    for i in range(2):
        seq[i] = 0xFF0000FF
sink = Sink(drelres.ResourceNotification.RES_MODIFIED, grow)
rm.Advise(sink)
dst = gs.CreateImage(2, 1, PF.PXL_X8R8G8B8)
sink.arm()
dst.Composite(rle, 1.0, g.Rect(0, 0, 2, 1), g.Rect(0, 0, 2, 1))
assert not sink.armed
assert pixels(dst, 2) == [GREEN, GREEN], [hex(p) for p in pixels(dst, 2)]
rm.Unadvise(sink)
""",
    # The target's palette set by a script and dropped by a queued image's
    # accessor while RenderImage queues the image.
    "target_palette_dropped_while_queued": """
class Pal(g.IPalette):
    packedColors = property(lambda s: None)
t = new_target()
class Dropper(ScriptImage):
    @property
    def width(self):
        t.palette = None
        return 8
t.palette = Pal()
assert t.RenderBegin(1)
t.RenderImage(Dropper(), 1.0, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
assert t.palette is None
assert t.RenderEnd()
""",
    # Images released while the frame's queue is emptied queue images again
    # from their __del__.
    "queue_refilled_while_emptied": """
t = new_target()
plain = gs.CreateImage(8, 8, PF.PXL_X8R8G8B8)
dels = []
class Dying(ScriptImage):
    def __del__(self):
        dels.append(1)
        t.RenderImage(plain, 1.0, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
class Queuer(ScriptImage):
    @property
    def pixelFmt(self):
        # Read during composition: what is queued now goes to no frame.
        t.RenderImage(Dying(), 1.0, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
        return PF.PXL_A8R8G8B8
for _ in range(3):
    assert t.RenderBegin(1)
    t.RenderImage(Queuer(), 1.0, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
    t.RenderImage(Dying(), 1.0, g.Rect(0, 0, 8, 8), g.Rect(0, 0, 8, 8))
    assert t.RenderEnd()
assert len(dels) >= 3
""",
    # An animation compressed in place whose palette a script's layer drops
    # while the layers are walked.
    "anim_palette_dropped_while_compressed": """
with open("two.anim", "w") as out:
    out.write("<anim><frame><layer><name value='a'/></layer><layer><name value='b'/></layer></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("two.anim"))
class Pal(g.IPalette):
    packedColors = property(lambda s: None)
layers = anim.frames[0].layers
layers[0] = MeddlingLayer(lambda: setattr(anim, "palette", None))
layers[1].image = gs.CreateImage(2, 2, PF.PXL_A8R8G8B8)
del layers
anim.palette = Pal()
assert anim.Compress(g.CompressionType.COMPRESS_DRLE, 1) is not None
image = anim.frames[0].layers[1].image
assert image.palette is None and g.ICompressedImage(image).compression == g.CompressionType.COMPRESS_DRLE
""",
    # The same with the frame sequence, dropped while its frames are walked.
    "anim_frames_dropped_while_compressed": """
with open("two.anim", "w") as out:
    out.write("<anim><frame><layer/></frame><frame><layer/></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("two.anim"))
frames = anim.frames
frames[0].layers[0] = MeddlingLayer(lambda: setattr(anim, "frames", None))
kept = frames[1].layers[0]
kept.image = gs.CreateImage(2, 2, PF.PXL_A8R8G8B8)
del frames
assert anim.Compress(g.CompressionType.COMPRESS_DRLE, 1) is not None
assert anim.frames is None
assert g.ICompressedImage(kept.image).compression == g.CompressionType.COMPRESS_DRLE
""",
    # Layers whose script raises while an animation is compressed in place:
    # the other layers are compressed all the same, the quit request is
    # raised and the error reported; the animation is left not compressed,
    # so the next call compresses the layers mended since, and it saves.
    "anim_compressed_past_raising_layers": """
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
with open("four.anim", "w") as out:
    out.write("<anim><frame><layer/><layer/></frame><frame><layer/><layer/></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("four.anim"))
class Raising(g.IImageLayer):
    def __init__(self, exc):
        g.IImageLayer.__init__(self)
        self.exc = exc
    @property
    def image(self):
        raise self.exc("layer")
    name = property(lambda s: "BAD")
    pos = property(lambda s: None)
    imageFlags = property(lambda s: 0)
def compressed(layer):
    try:
        return g.ICompressedImage(layer.image).compression == g.CompressionType.COMPRESS_DRLE
    except TypeError:
        return False
layers = [anim.frames[0].layers, anim.frames[1].layers]
for seq in layers:
    for layer in seq:
        layer.image = gs.CreateImage(2, 2, PF.PXL_A8R8G8B8)
mended = [layers[0][0], layers[1][1]]
layers[0][0] = Raising(ValueError)
layers[1][1] = Raising(KeyboardInterrupt)
try:
    anim.Compress(g.CompressionType.COMPRESS_DRLE, 1)
    raise AssertionError("no quit request")
except KeyboardInterrupt:
    pass
assert reported == [ValueError], reported
assert compressed(layers[0][1]) and compressed(layers[1][0])
layers[0][0], layers[1][1] = mended
assert anim.Compress(g.CompressionType.COMPRESS_DRLE, 1) is not None
assert all(compressed(layer) for seq in layers for layer in seq)
assert g.RleHandler().Save(anim, "four.rle")
back = g.IImageAnim(g.RleHandler().Load("four.rle"))
assert [len(f.layers) for f in back.frames] == [2, 2]
""",
    # The animation's palette lent to palettised images without one goes
    # back when the compression raises (here: reading the lent palette);
    # once the palette answers, the animation that failed compresses.
    "anim_palette_taken_back_when_compress_raises": """
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
with open("two.anim", "w") as out:
    out.write("<anim><frame><layer/><layer/></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("two.anim"))
class Pal(g.IPalette):
    fail = True
    @property
    def packedColors(self):
        if self.fail:
            raise ValueError("palette")
        seq = drel.System().CreateUInt32Seq()
        seq.Resize(256)
        for i in range(256):
            seq[i] = GREEN
        return seq
images = [gs.CreateImage(2, 2, PF.PXL_PAL8), gs.CreateImage(2, 2, PF.PXL_APAL8)]
layers = anim.frames[0].layers
for layer, img in zip(layers, images):
    layer.image = img
anim.palette = pal = Pal()
try:
    anim.Compress(g.CompressionType.COMPRESS_DRLE, 1)
    raise AssertionError("no error")
except ValueError:
    pass
assert reported == [ValueError], reported
assert [img.palette for img in images] == [None, None]
assert [layer.image for layer in layers] == images
pal.fail = False
assert anim.Compress(g.CompressionType.COMPRESS_DRLE, 1) is not None
assert [img.palette for img in images] == [None, None]
for layer in layers:
    c = g.ICompressedImage(layer.image)
    assert c.compression == g.CompressionType.COMPRESS_DRLE and c.palette is None
""",
    # A palette's entries used after the palette itself is gone.
    "palette_entries_outlive_their_palette": """
seen = []
class Watch(drelres.IResourceNotificationSink):
    def Notify(self, res, code):
        seen.append((res is None, int(code)))
watch = Watch()
rm.Advise(watch)
img = tga_pal8("p.tga", [0xFF0000, GREEN], [0, 1])
pal = img.palette
shared = g.IPalette(pal.Clone(drelres.CloneType.CLONE_STATE))
seq = pal.packedColors
del img, pal
seen.clear()
seq[0] = 0xFF000001          # the palette is gone: nothing to announce
shared.packedColors[1] = 2   # the clone's entries are the same sequence
assert not seen, seen
del seq, shared
rm.Unadvise(watch)
""",
    # A listener replaces an image string's text while the font draws it.
    "image_string_text_replaced_while_drawn": """
fm = f.FontManager()
font = fm.CreateFontFromImage(glyph_strip(3), "blocks", AB)
s = fm.CreateImageString()
s.hJustify = f.HorizontalJustification.HJUSTIFY_LEFT
s.font = font
sink = Sink(drelres.ResourceNotification.RES_CREATED, lambda res: s.SetText("B" * 300))
rm.Advise(sink)
sink.arm()
assert s.SetText("A" * 20)
assert not sink.armed
assert s.text == "B" * 300 and s.width == 900, (len(s.text), s.width)
rm.Unadvise(sink)
""",
    # An image string's layers dropped by a layer image's accessor while
    # the string measures them.
    "image_string_layers_dropped_while_measured": """
fm = f.FontManager()
font = fm.CreateFontFromImage(glyph_strip(3), "blocks", AB)
MULTI = f.ImageStringFlags.IMGSTR_MULTI_IMAGE
s = fm.CreateImageString()
class Poke(ScriptImage):
    @property
    def width(self):
        s.SetText("")  # the string's layers go
        return 5
handed = []
class Layered(f.IFont):
    def CreateImageString(self, text, cw, ch, hj, vj, flags):
        return handed.pop() if handed else None
    id = property(lambda s: "layered")
made = g.IImageLayerSeq(font.CreateImageString("AB", 0, 0, 1, 1, MULTI))
made[0].image = Poke()
handed.append(made)
del made
s.flags = MULTI
s.font = Layered()
assert s.SetText("AB")
assert s.width == 5 + 3  # the layers it began with: the script's and the B
assert s.text == "" and s.width == 0
""",
    # A listener tries to print the page while the print target grows it
    # for a drawing: refused with an error (which the resource manager
    # reports), and the grown page holds both images.
    "print_page_ended_while_grown": """
pt = gs.primaryPrintDev.CreateRenderTarget()
img = gs.CreateImage(4, 4, PF.PXL_R8G8B8)
img.Fill(g.Color(1, 0, 0, 1), g.Rect(0, 0, 4, 4))
assert pt.width == 0
pt.RenderImage(img, 1.0, g.Rect(0, 0, 4, 4), g.Rect(0, 0, 4, 4))
assert (pt.width, pt.height) == (4, 4)
refused = []
def end(res):
    for call in (pt.RenderEnd, lambda: pt.RenderBegin(0)):
        try:
            call()
        except RuntimeError as e:
            refused.append(str(e))
sink = Sink(drelres.ResourceNotification.RES_CREATED, end)
rm.Advise(sink)
sink.arm()
pt.RenderImage(img, 1.0, g.Rect(10, 10, 4, 4), g.Rect(0, 0, 4, 4))
assert not sink.armed
assert len(refused) == 2 and all("inside a drawing" in r for r in refused), refused
assert (pt.width, pt.height) == (14, 14), (pt.width, pt.height)
rm.Unadvise(sink)
assert not pt.RenderEnd() and pt.width == 0  # outside a drawing: ended (no printer here)
""",
    # Script palettes of a PXL_PAL8 image drawn on the print target: one
    # draws far off while its entries are read (the page grows to hold both,
    # and a page ended there is refused); the target's, lent to an image
    # without one, raises: the error reaches the caller and the image has
    # no palette afterwards.
    "print_script_palettes": FRESH_PALETTE + """
pt = gs.primaryPrintDev.CreateRenderTarget()
far = gs.CreateImage(4, 4, PF.PXL_R8G8B8)
refused = []
class Drawing(FreshPalette):
    @property
    def packedColors(self):
        pt.RenderImage(far, 1.0, g.Rect(100, 100, 4, 4), g.Rect(0, 0, 4, 4))
        try:
            pt.RenderEnd()
        except RuntimeError:
            refused.append(1)
        return FreshPalette.packedColors.fget(self)
img = gs.CreateImage(4, 4, PF.PXL_PAL8)
img.palette = Drawing()
pt.RenderImage(img, 1.0, g.Rect(0, 0, 4, 4), g.Rect(0, 0, 4, 4))
assert refused == [1] and (pt.width, pt.height) == (104, 104), (refused, pt.width, pt.height)
class Raising(g.IPalette):
    @property
    def packedColors(self):
        raise KeyError("entries")
bare = gs.CreateImage(4, 4, PF.PXL_PAL8)
pt.palette = Raising()
try:
    pt.RenderImage(bare, 1.0, g.Rect(0, 0, 4, 4), g.Rect(0, 0, 4, 4))
    raise AssertionError("no error")
except KeyError:
    pass
assert bare.palette is None
pt.palette = None
assert bare.palette is None
assert not pt.RenderEnd() and pt.width == 0
""",
    # A font made under a name from an image whose accessor makes a font
    # under the same name first: the first made wins.
    "font_of_the_same_name_made_meanwhile": """
fm = f.FontManager()
wide = glyph_strip(3)
class Strip(ScriptImage):
    def __init__(self):
        ScriptImage.__init__(self, 8, 4)
        self.first = None
        for i in range(len(self._d)):
            self._d[i] = wide.imgData[i]
    @property
    def pixelFmt(self):
        if self.first is None:
            self.first = fm.CreateFontFromImage(glyph_strip(2), "twice", AB)
        return PF.PXL_A8R8G8B8
src = Strip()
font = fm.CreateFontFromImage(src, "twice", AB)
assert src.first is not None and src.first.GetCharRect(65).width == 2
assert font.GetCharRect(65).width == 2
assert fm.GetFont("twice").GetCharRect(65).width == 2
""",
    # A sprite's animation dropped by the animation's own accessor while
    # the sprite asks it.
    "sprite_anim_dropped_while_asked": """
import drelsprite as sp
class Anim(g.IImageAnim):
    armed = False
    @property
    def frames(self):
        if self.armed:
            self.armed = False
            sprite.anim = None
        return None
    framesPerSecond = property(lambda s: 10.0)
    palette = property(lambda s: None)
sprite = sp.Sprite()
for ask in ("currentFrame", "duration"):
    anim = Anim()
    sprite.anim = anim
    anim.armed = True
    del anim
    if ask == "currentFrame":
        sprite.currentFrame = 3  # an animation without frames keeps frame 0
        assert (sprite.currentFrame, sprite.time) == (0, 0.0), sprite.time
    else:
        assert sprite.duration == 0.0
    assert sprite.anim is None
""",
    # A layer that raises while a sprite is drawn: the layers before it stay
    # queued, and the animation's palette set on the target is taken back
    # (an error of that is raised only when the drawing went well, else
    # reported); a talking sprite's mouth bit leaves the mask all the same.
    "sprite_render_gives_the_target_back": """
import drelsprite as sp
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
with open("two.anim", "w") as out:
    out.write("<anim><frame><layer><name value='a'/></layer><layer><name value='b'/></layer></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("two.anim"))
class Pal(g.IPalette):
    packedColors = property(lambda s: None)
class Raising(g.IImageLayer):
    @property
    def image(self):
        raise ValueError("layer")
    name = property(lambda s: "B")
    pos = property(lambda s: None)
    imageFlags = property(lambda s: 0)
class Recorder(g.IRenderTarget):
    def __init__(self, fail_reset):
        g.IRenderTarget.__init__(self)
        self.fail_reset, self.pal, self.queued = fail_reset, None, []
    @property
    def palette(self):
        return self.pal
    @palette.setter
    def palette(self, p):
        if p is None and self.fail_reset:
            raise KeyError("reset")
        self.pal = p
    def RenderImage(self, image, alpha, dst, src):
        self.queued.append((dst.width, dst.height))
layers = anim.frames[0].layers
layers[0].image = gs.CreateImage(2, 3, PF.PXL_A8R8G8B8)
good, bad = layers[1], Raising()
anim.palette = pal = Pal()
cam = gs.CreateCamera()
for make in (sp.Sprite, sp.TalkieSprite):
    s = make()
    s.renderMask = 4
    for target, fail_reset, layer, raised in [
            (new_target(), False, bad, ValueError),
            (Recorder(False), False, bad, ValueError),
            (Recorder(True), True, bad, ValueError),
            (Recorder(True), True, good, KeyError)]:
        layers[1] = layer
        s.anim = anim
        cam.target = target
        try:
            s.Render(cam)
            raise AssertionError("no error")
        except raised:
            pass
        assert reported == ([KeyError] if raised is ValueError and fail_reset else []), reported
        del reported[:]
        assert s.renderMask == 4
        assert target.palette is (pal if fail_reset else None)  # a refused reset leaves it
        if isinstance(target, Recorder):
            assert target.queued == [(2, 3)], target.queued
""",
    # A layer whose name raises while a sprite takes its animation: the
    # layers after it are switched on all the same, the first error is
    # raised and the next reported; a talking sprite still counts its
    # eyelids (and so switches them off).
    "sprite_anim_switches_on_past_a_raising_name": """
import drelsprite as sp
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
with open("names.anim", "w") as out:
    out.write("<anim><frame><layer><name value='a'/></layer><layer><name value='blink1'/></layer></frame>"
              "<frame><layer/><layer><name value='d'/></layer><layer/></frame></anim>")
anim = g.IImageAnim(g.AnimHandler().Load("names.anim"))
class Nameless(g.IImageLayer):
    def __init__(self, exc):
        g.IImageLayer.__init__(self)
        self.exc = exc
    @property
    def name(self):
        raise self.exc("name")
    image = property(lambda s: None)
    pos = property(lambda s: None)
    imageFlags = property(lambda s: 0)
anim.frames[0].layers[1].image = gs.CreateImage(1, 1, PF.PXL_A8R8G8B8)
anim.frames[1].layers[0] = Nameless(ValueError)
anim.frames[1].layers[2] = Nameless(KeyError)
for make, blink in ((sp.Sprite, 1), (sp.TalkieSprite, 0)):
    s = make()
    try:
        s.anim = anim
        raise AssertionError("no error")
    except ValueError:
        pass
    assert reported == [KeyError], reported
    del reported[:]
    assert s.anim == anim
    assert [s.GetLayerFlag(n, sp.LayerFlags.LF_LAYER_ON) for n in ("A", "BLINK1", "D")] == [1, blink, 1]
""",
    # A talking sprite dropped while the sound of its line raises when the
    # series stops it: the error goes to sys.unraisablehook, and the sprite
    # and its series are let go of all the same.
    "talkie_dropped_while_its_line_raises": """
import drelscene, drelsound, drelsprite as sp
reported = []
sys.unraisablehook = lambda u: reported.append(u.exc_type)
class Line(drelsound.ISound):
    volume = 1.0
    position = drelscene.Point(0.5, 0, 0)
    curToken = 0
    duration = 1.0
    def __init__(self, fail_in):
        drelsound.ISound.__init__(self)
        self.fail_in = fail_in
        self.playing = 0
    isPlaying = property(lambda s: s.playing)
    def Run(self, scene):
        self.playing = 1
    def Stop(self, scene):
        if self.fail_in == "Stop":
            raise ValueError("Stop")
    def RegisterEventSink(self, sink): pass
    def UnregisterEventSink(self, sink):
        if self.fail_in == "UnregisterEventSink":
            raise ValueError("UnregisterEventSink")
for fail_in in ("Stop", "UnregisterEventSink"):
    t = sp.TalkieSprite()
    t.talkies.sounds.__iadd__(Line(fail_in))
    t.talkies.Run(None)
    series = t.talkies
    del t
    assert reported == [ValueError], (fail_in, reported)
    assert sp.TalkieSprite().talkies is not None
    del reported[:]
""",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_graphics(case, tmp_path):
    r = run_case(PRELUDE + CASES[case] + "\nprint('ok')\n", cwd=tmp_path)
    assert r.stdout.strip().endswith("ok"), r.stdout[-2000:]


# A compressed image with a script's palette in a frame of the screen
# target: SDL's dummy driver saves every frame the display thread presents
# (SDL_window<id>-<frame>.bmp in the current directory), which is read back.
FRAME = FRESH_PALETTE + """
t = new_target()
t.clearColor = g.Color(0, 0, 0, 1)
rle = pal8(16, 4, 1)
rle.palette = FreshPalette()
for alpha in (1.0, 0.5):
    before = set(glob.glob("*.bmp"))
    assert t.RenderBegin(g.ClearFlags.CLEAR_BACK)
    t.RenderImage(rle, alpha, g.Rect(8, 4, 16, 4), g.Rect(0, 0, 16, 4))
    assert t.RenderEnd()
    for _ in range(3000):  # until the display thread presented it
        if set(glob.glob("*.bmp")) - before:
            break
        time.sleep(0.01)
    print("frame", alpha, flush=True)
"""


def test_compressed_image_with_a_script_palette_in_a_frame(tmp_path):
    r = run_case(PRELUDE + FRAME, cwd=tmp_path, env={"SDL_VIDEO_DUMMY_SAVE_FRAMES": "1"})
    assert r.stdout.split().count("frame") == 2, r.stdout
    frames = sorted(glob.glob(os.path.join(str(tmp_path), "SDL_window*.bmp")),
                    key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))
    assert frames
    # The last frame is the one drawn at half alpha over black.
    rows = read_bmp(frames[-1])
    assert {rows[y][x] for y in range(4, 8) for x in range(8, 24)} == {(0, 127, 0)}
    assert rows[3][8] == (0, 0, 0) and rows[4][24] == (0, 0, 0)
