"""The display types of drelgraphics from Python, over SDL's dummy driver:
video devices and modes, a render target that draws frames, its event
source, cameras, and what the argument parsers accept."""
import os
import struct
import subprocess
import sys

import pytest

os.environ.setdefault("SDL_VIDEODRIVER", "dummy")

import drelevents as ev  # noqa: E402
import drelgraphics as g  # noqa: E402
import drelscene as ds  # noqa: E402

PF = g.PixelFormat


@pytest.fixture(scope="module")
def gs():
    return g.GraphicsSystem()


@pytest.fixture
def target(gs):
    t = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(96, 64, PF.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)
    assert t is not None
    yield t
    del t


def test_enums_and_video_mode():
    assert g.TargetType.TARGET_FULL_SCREEN == 2 and g.RenderHint.RENDER_BEST == 2 and g.ClearFlags.CLEAR_Z == 2
    m = g.VideoMode(640, 480, 11)
    assert (m.width, m.height, m.format) == (640, 480, PF.PXL_X8R8G8B8)
    assert type(m.format) is PF and repr(m) == "drelgraphics.VideoMode(width=640, height=480, format=PXL_X8R8G8B8)"
    m.format = PF.PXL_R5G6B5
    assert m.format == 7 and type(m.format) is PF
    for wrong in (12, g.TargetType.TARGET_WINDOWED, 7.0, "7", None, 2 ** 40):  # only a PixelFormat
        with pytest.raises(TypeError):
            m.format = wrong
    assert m.format == PF.PXL_R5G6B5
    assert g.VideoMode().width == 0 and g.VideoMode().format == PF.PXL_UNKNOWN


def test_devices_and_modes(gs):
    assert gs.Check3DAPIVersion(0) == 1
    devices = gs.videoDevices
    assert len(devices) >= 1
    dev = gs.primaryVideoDev
    assert isinstance(dev.description, str)
    modes = list(dev.modes)
    sizes = {(m.width, m.height) for m in modes}
    for w, h in sizes:  # both 16-bit layouts are offered at every size
        formats = {m.format for m in modes if (m.width, m.height) == (w, h)}
        assert {PF.PXL_R5G6B5, PF.PXL_X1R5G5B5} <= formats
    cur = dev.currentMode
    assert (cur.width, cur.height) in sizes
    assert dev.currentMode == cur


def test_target_type_is_a_plain_integer(gs):
    dev = gs.primaryVideoDev
    for kind in (1, g.TargetType.TARGET_WINDOWED):
        t = dev.CreateRenderTarget(g.VideoMode(32, 24, PF.PXL_R5G6B5), 0, kind)
        assert t is not None and t.mode == g.TargetType.TARGET_WINDOWED and t.format == PF.PXL_R5G6B5


def test_target_state(target):
    t = target
    assert t.title == "DREL DirectDraw Render Target"
    t.title = "Game"
    assert t.title == "Game"
    assert (t.width, t.height, t.format, t.mode) == (96, 64, PF.PXL_X8R8G8B8, g.TargetType.TARGET_WINDOWED)
    assert t.backbuffer is None
    t.displayDirtyRects = 2
    assert t.displayDirtyRects == 1
    t.clearColor = g.Color(0.25, 0.5, 0.75, 1.0)
    assert t.clearColor == g.Color(0.25, 0.5, 0.75, 1.0)
    assert t.viewport == g.Rect(0, 0, 96, 64)
    p = t.xformProjection
    assert p._33 == pytest.approx(1000 / 995) and p._43 == pytest.approx(-5000 / 995)
    assert p._11 / p._22 == pytest.approx(96 / 64)
    t.xformWorld = ds.Matrix()
    assert t.xformWorld._11 == 0.0
    t.hint = g.RenderHint.RENDER_FASTEST
    assert t.hint == g.RenderHint.RENDER_FASTEST
    t.cursorVisible = 1
    assert t.cursorVisible == 1
    assert t.LoadCursorFile("no/such/cursor.cur", 1) == 0


def test_frames(gs, target):
    t = target
    img = gs.CreateImage(16, 16, PF.PXL_A8R8G8B8)
    img.Fill(g.Color(1, 0, 0, 1), g.Rect(0, 0, 16, 16))
    assert t.RenderBegin(g.ClearFlags.CLEAR_BACK) == 1
    t.RenderImage(img, 1.0, g.Rect(5, 5, -16, 16), g.Rect(0, 0, 16, 16))  # mirrored
    with pytest.raises(TypeError):
        t.RenderImage(img, 1.0, None, None)  # two rectangles are needed
    assert t.RenderEnd() == 1
    assert t.RenderEnd() == 0  # no frame begun
    t.profilingEnabled = 1
    assert t.RenderBegin(0) and t.RenderEnd()
    t.profilingEnabled = 0


def test_event_source(target):
    src = ev.IEventSource(target)
    assert src.description == "Render Target"
    assert src.eventClass == ev.EEventClass.CLASS_RENDER_TARGET
    src.handled = 1
    assert src.QueueBufferedEvents() == 0  # nothing happened to the window


def test_camera(gs, target):
    cam = gs.CreateCamera()
    fov = cam.GetFOV()
    assert isinstance(fov, tuple) and len(fov) == 2
    cam.target = target
    assert cam.target is not None


@pytest.mark.parametrize("angles", [
    (30.0, 0.0, 0.0),      # one angle: negated angles undo it already
    (0.0, 0.0, -10.0),
    (30.0, 20.0, 0.0),
    (30.0, 20.0, -10.0),
    (-135.0, 80.0, 45.0),
])
def test_world_to_camera_undoes_camera_to_world(angles):
    cam = g.GraphicsSystem().CreateCamera()
    cam.position = ds.Point(1.0, -2.0, 3.5)
    cam.heading, cam.pitch, cam.roll = angles
    to_world, to_camera = cam.CameraToWorld, cam.WorldToCamera
    assert to_camera.hpr == ds.Vector(*(-a for a in angles))  # built from the negated values
    for p in ((5.0, 1.0, -2.0), (0.0, 0.0, 0.0), (-3.0, 7.0, 0.5)):
        there = to_world.TransformPoint(ds.Point(*p))
        back = to_camera.TransformPoint(there)
        assert (back.x, back.y, back.z) == pytest.approx(p, abs=1e-4)
        again = to_world.TransformPoint(to_camera.TransformPoint(ds.Point(*p)))
        assert (again.x, again.y, again.z) == pytest.approx(p, abs=1e-4)


def test_full_screen_at_an_unlisted_mode_fails_with_a_message():
    # In a process of its own, so the message on standard error is its own.
    code = (
        "import drelgraphics as g\n"
        "d = g.GraphicsSystem().primaryVideoDev\n"
        "print(d.CreateRenderTarget(g.VideoMode(123, 45, 11), 0, 2))\n"
    )
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None"
    assert "ERROR: Unable to create render target (123, 45, 11)!" in r.stderr


def test_render_targets_that_cannot_be_made_say_so():
    # Sizes are shown unsigned; a target larger than every listed mode is
    # refused at once (not after minutes making gigabytes of surfaces).
    code = (
        "import drelgraphics as g\n"
        "d = g.GraphicsSystem().primaryVideoDev\n"
        "modes = list(d.modes)\n"
        "w, h = max(m.width for m in modes), max(m.height for m in modes)\n"
        "print(w, h)\n"
        "for mode in ((2**32 - 1, 1, 0), (w + 1, 48, 11), (64, h + 1, 11)):\n"
        "    print(d.CreateRenderTarget(g.VideoMode(*mode), 0, 1))\n"
        "print(d.CreateRenderTarget(g.VideoMode(w, h, 11), 0, 1) is not None)\n"
    )
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    w, h = int(lines[0]), int(lines[1])
    assert lines[2:] == ["None"] * 3 + ["True"]
    for mode in ((2**32 - 1, 1, 0), (w + 1, 48, 11), (64, h + 1, 11)):
        assert "ERROR: Unable to create render target (%d, %d, %d)!" % mode in r.stderr


def test_a_device_lists_at_least_its_current_mode():
    # SDL's offscreen driver lists no usable mode of its own.
    code = (
        "import drelgraphics as g\n"
        "d = g.GraphicsSystem().primaryVideoDev\n"
        "c = d.currentMode\n"
        "print(c.width, c.height, int(c.format))\n"
        "print(sorted({(m.width, m.height, int(m.format)) for m in d.modes}))\n"
    )
    env = dict(os.environ, SDL_VIDEODRIVER="offscreen")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0 and "NoneType" in r.stderr:
        pytest.skip("SDL has no offscreen driver here")
    assert r.returncode == 0, r.stderr
    first, listed = r.stdout.splitlines()
    w, h, fmt = map(int, first.split())
    modes = eval(listed)
    assert (w, h, fmt) in modes
    assert {(w, h, int(PF.PXL_R5G6B5)), (w, h, int(PF.PXL_X1R5G5B5))} <= set(modes)


def test_cursor_file_without_driver_cursors(target, tmp_path):
    # The dummy driver makes no cursors: a well-formed file still fails.
    side = 2
    bitmap = struct.pack("<IiiHHIIiiII", 40, side, 2 * side, 1, 32, 0, 0, 0, 0, 0, 0)
    bitmap += b"\xff\x00\x00\xff" * side * side + b"\x00" * 4 * side  # colour rows, then the mask
    header = struct.pack("<HHH", 0, 2, 1) + struct.pack("<BBBBHHII", side, side, 0, 0, 1, 1, len(bitmap), 22)
    path = tmp_path / "c.cur"
    path.write_bytes(header + bitmap)
    assert target.LoadCursorFile(str(path), 1) == 0
    assert target.LoadCursorFile(str(tmp_path / "none.cur"), 1) == 0


def test_device_that_cannot_be_asked():
    # The display stops as at the interpreter's exit, while the script still
    # holds a device it never asked for its name.
    code = (
        "import atexit, drelgraphics as g\n"
        "d = g.GraphicsSystem().primaryVideoDev\n"
        "atexit._run_exitfuncs()\n"
        "print(repr(d.description), d.currentMode, len(d.modes))\n"
    )
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "None drelgraphics.VideoMode(width=0, height=0, format=PXL_UNKNOWN) 0"


def test_python_target_and_camera_types():
    class Target(g.IRenderTarget):
        def LoadCursorFile(self, path, id):
            return 0

    class Camera(g.ICamera):
        def GetFOV(self):
            return (1.0, 2.0)

    t, c = Target(), Camera()
    assert t.LoadCursorFile("x", 1) == 0
    assert c.GetFOV() == (1.0, 2.0)
    c2 = g.GraphicsSystem().CreateCamera()
    c2.target = t  # a script's target held by a native camera comes back as itself
    assert c2.target is t


def test_script_objects_answer_native_callers():
    class Camera(g.ICamera):
        def __init__(self, fov):
            g.ICamera.__init__(self)
            self.fov = fov

        def GetFOV(self):
            return self.fov

    class Target(g.IRenderTarget):
        def __init__(self, answer):
            g.IRenderTarget.__init__(self)
            self.answer = answer

        def LoadCursorFile(self, path, id):
            return self.answer

    class Mng(g.IMngHandler):
        def __init__(self, answer):
            g.IMngHandler.__init__(self)
            self.answer = answer

        def GetLoadConversion(self, pixel_format):
            return self.answer

    # Each call goes through the native form of the operation, which calls
    # the script's method and checks what it returned.
    answered = [
        (g.ICamera.GetFOV, Camera((1, 2.5)), (), (1.0, 2.5)),
        (g.IRenderTarget.LoadCursorFile, Target(0), ("a.cur", 1), 0),
        (g.IRenderTarget.LoadCursorFile, Target(7), ("a.cur", 1), 1),
        (g.IMngHandler.GetLoadConversion, Mng(PF.PXL_R5G6B5), (PF.PXL_R8G8B8,), 7),
    ]
    for operation, obj, args, want in answered:
        got = operation(obj, *args)
        assert got == want and type(got) is type(want), (obj, got)
    refused = [
        (g.ICamera.GetFOV, Camera(5), ()),
        (g.ICamera.GetFOV, Camera((1,)), ()),
        (g.ICamera.GetFOV, Camera([1, 2]), ()),
        (g.ICamera.GetFOV, Camera(("a", "b")), ()),
        (g.IRenderTarget.LoadCursorFile, Target("yes"), ("a.cur", 1)),
        (g.IRenderTarget.LoadCursorFile, Target(None), ("a.cur", 1)),
        (g.IMngHandler.GetLoadConversion, Mng(7.0), (0,)),
        (g.IMngHandler.GetLoadConversion, Mng(7), (0,)),  # a plain integer is not a PixelFormat
        (g.IMngHandler.GetLoadConversion, Mng(g.TargetType.TARGET_WINDOWED), (0,)),
    ]
    for operation, obj, args in refused:
        with pytest.raises(TypeError):
            operation(obj, *args)
    # Native objects: the camera's pair is two floats; the MNG handler's
    # conversion a plain integer.
    fov = g.GraphicsSystem().CreateCamera().GetFOV()
    assert [type(v) for v in fov] == [float, float]
    assert type(g.IMngHandler(g.MngHandler()).GetLoadConversion(PF.PXL_R8G8B8)) is int


def block_font(name):
    """A font of one glyph, "A": an opaque white block 3 wide and 4 high."""
    import drelfont as f
    strip = g.GraphicsSystem().CreateImage(4, 4, PF.PXL_A8R8G8B8)
    strip.Fill(g.Color(1, 1, 1, 1), g.Rect(0, 0, 3, 4))
    return f.FontManager().CreateFontFromImage(strip, name, f.AsciiData(65, 66, 65, 65))


def test_missing_rectangles_reach_script_targets_as_none():
    import drelfont as f

    class Recorder(g.IRenderTarget):
        def __init__(self):
            g.IRenderTarget.__init__(self)
            self.calls = []

        def RenderImage(self, image, alpha, dst, src):
            self.calls.append((image.width, image.height, alpha, dst, src))

    target = Recorder()
    camera = g.GraphicsSystem().CreateCamera()
    camera.target = target
    text = f.FontManager().CreateImageString()
    text.font = block_font("block_none")
    text.hJustify = f.HorizontalJustification.HJUSTIFY_LEFT
    text.vJustify = f.VerticalJustification.VJUSTIFY_TOP
    assert text.SetText("AA")
    text.position = ds.Point(40, 30, 0)
    text.opacity = 0.5
    ds.ISceneElement.Render(text, camera)
    # The text is drawn whole: it names no source rectangle.
    assert target.calls == [(6, 4, 0.5, g.Rect(40, 30, 6, 4), None)]


FRAME_SCRIPT = """
import glob, os, sys, time
import drelfont as f, drelgraphics as g, drelres, drelscene as ds, drelsprite as sp
PF = g.PixelFormat
gs = g.GraphicsSystem()
t = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(64, 48, PF.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)
assert t.backbuffer is None  # scripts get no back buffer
camera = gs.CreateCamera()
camera.target = t

def solid(w, h, color):
    img = gs.CreateImage(w, h, PF.PXL_A8R8G8B8)
    img.Fill(g.Color(*color), g.Rect(0, 0, w, h))
    return img

class Square(ds.ISceneElement):
    def __init__(self, image, x, y):
        ds.ISceneElement.__init__(self)
        self.image, self.x, self.y = image, x, y

    def Render(self, camera):
        w, h = self.image.width, self.image.height
        camera.target.RenderImage(self.image, 1.0, g.Rect(self.x, self.y, w, h), g.Rect(0, 0, w, h))

# A sprite whose one frame is a blue PNG, through an animation file.
rm = drelres.ResourceManager()
rm.RegisterFormatHandler(g.PngHandler())
rm.RegisterFormatHandler(g.AnimHandler())
assert g.PngHandler().Save(solid(6, 5, (0, 0, 1, 1)), "blue.png")
with open("one.anim", "w") as out:
    out.write("<anim><frame><layer><name value='body'/><resource filename='blue.png'/></layer></frame></anim>")
sprite = sp.Sprite()
sprite.anim = g.IImageAnim(rm.Load("one.anim"))
sprite.position = ds.Point(20, 10, 0)

strip = gs.CreateImage(4, 4, PF.PXL_A8R8G8B8)
strip.Fill(g.Color(1, 1, 1, 1), g.Rect(0, 0, 3, 4))
text = f.FontManager().CreateImageString()
text.font = f.FontManager().CreateFontFromImage(strip, "block", f.AsciiData(65, 66, 65, 65))
text.hJustify = f.HorizontalJustification.HJUSTIFY_LEFT
text.vJustify = f.VerticalJustification.VJUSTIFY_TOP
assert text.SetText("AA")
text.position = ds.Point(40, 30, 0)

t.clearColor = g.Color(0.5, 0.5, 0.5, 1)
before = set(glob.glob("*.bmp"))
assert t.RenderBegin(g.ClearFlags.CLEAR_BACK)
for element in (Square(solid(8, 8, (1, 0, 0, 1)), 2, 3), sprite, text):
    ds.ISceneElement.Render(element, camera)  # as native code calls it
assert t.RenderEnd()
for _ in range(1000):  # the display thread presents the frame
    if set(glob.glob("*.bmp")) - before:
        break
    time.sleep(0.01)
print("presented")
"""


def read_bmp(path):
    """The pixels (r, g, b) by row of a bottom-up 24-bit BMP file."""
    import struct
    data = open(path, "rb").read()
    offset, = struct.unpack_from("<I", data, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    assert bits == 24 and height > 0
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height):
        row = data[offset + (height - 1 - y) * stride:][:width * 3]
        rows.append([(row[i + 2], row[i + 1], row[i]) for i in range(0, width * 3, 3)])
    return rows


def test_frame_drawn_through_a_camera_reads_back(tmp_path):
    # SDL's dummy driver saves each frame the display thread presents into
    # the current directory (SDL_window<id>-<frame>.bmp).
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_VIDEO_DUMMY_SAVE_FRAMES="1")
    r = subprocess.run([sys.executable, "-c", FRAME_SCRIPT], capture_output=True, text=True, env=env, timeout=60,
                       cwd=tmp_path)
    assert r.returncode == 0 and "presented" in r.stdout, r.stderr[-2000:]
    frames = sorted(tmp_path.glob("SDL_window*.bmp"), key=lambda p: int(p.stem.rsplit("-", 1)[1]))
    assert frames
    want = [[(127, 127, 127)] * 64 for _ in range(48)]
    for (x0, y0, w, h), rgb in (((2, 3, 8, 8), (255, 0, 0)), ((20, 10, 6, 5), (0, 0, 255)),
                                ((40, 30, 3, 4), (255, 255, 255)), ((43, 30, 3, 4), (255, 255, 255))):
        for y in range(y0, y0 + h):
            want[y][x0:x0 + w] = [rgb] * w
    got = read_bmp(frames[-1])
    bad = [(x, y) for y in range(48) for x in range(64) if got[y][x] != want[y][x]]
    assert not bad, "first difference at %s: %s" % (bad[0], got[bad[0][1]][bad[0][0]])
