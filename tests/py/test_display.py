"""The display types of drelgraphics from Python, over SDL's dummy driver:
video devices and modes, a render target that draws frames, its event
source, cameras, and what the argument parsers accept."""
import os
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
    m.format = PF.PXL_R5G6B5
    assert m.format == 7
    assert g.VideoMode().width == 0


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
