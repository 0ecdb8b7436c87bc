"""drelsprite from Python: the types, sprites built from animation files,
the hit test through a scene's point collider, talking sprites, sprites
written by scripts and used by native code, and videos loaded through the
resource manager (fixtures made with the ffmpeg command)."""
import os
import shutil
import subprocess
import sys

os.environ.setdefault("SDL_AUDIODRIVER", "dummy")

import pytest

import drel
import drelgraphics as g
import drelres
import drelscene as ds
import drelsprite as sp

MANAGER = ds.SceneManager()


def test_types():
    names = [n for n in ("LayerFlags", "ISprite", "ISpriteSeq", "IVideoElement", "ITalkieSprite",
                         "ISpriteManagerCallback", "ISpriteManager") if hasattr(sp, n)]
    assert len(names) == 7
    assert sp.LayerFlags.LF_LAYER_ON == 1
    assert issubclass(sp.ISprite, ds.ISceneElement)
    assert issubclass(sp.IVideoElement, ds.ISceneElement)
    assert issubclass(sp.ITalkieSprite, sp.ISprite)
    assert issubclass(sp.ISpriteManager, drel.IObject)
    assert isinstance(sp.BinkHandler(), drelres.IResourceFormatHandler)


def test_sprite_attributes():
    s = sp.Sprite()
    assert isinstance(s, sp.ISprite)
    s.hFlip = 7
    assert s.hFlip == 1
    s.vFlip = 0
    assert s.vFlip == 0
    s.position = ds.Point(3, 4, 5)
    assert s.position == ds.Point(3, 4, 5)
    s.opacity = 0.25
    assert s.opacity == 0.25
    s.clientFlags = 9
    assert (s.clientFlags, s.renderMask, s.frameCount, s.anim) == (9, 0, 0, None)
    assert s.renderRect == g.Rect(0, 0, 0, 0)
    assert s.GetFrame(0) is None
    s.SetLayerFlag("HEAD", 6, True)
    assert s.GetLayerFlag("HEAD", 2) == 2
    # Layer names are bytes 0-255: a Latin-1 str and its bytes name one layer.
    s.SetLayerFlag("H\xc9AD", 6, True)
    assert s.GetLayerFlag(b"H\xc9AD", 2) == 2 and s.GetLayerFlag("H\xc9AD".encode("utf-8"), 2) == 0


@pytest.fixture
def anim(tmp_path, monkeypatch):
    """Two frames of a 4x4 opaque "BODY" over a 4x4 half-transparent "SHADOW"."""
    PIL = pytest.importorskip("PIL.Image")
    monkeypatch.chdir(tmp_path)
    PIL.new("RGBA", (4, 4), (255, 0, 0, 255)).save("body.png")
    PIL.new("RGBA", (4, 4), (0, 0, 0, 100)).save("shadow.png")
    layer = ("<layer><name value='{n}'/><offset x='{x}' y='0'/><resource filename='{f}'/></layer>")
    frame = "<frame>" + layer.format(n="shadow", x=2, f="shadow.png") + layer.format(n="body", x=0, f="body.png") + "</frame>"
    with open("walk.anim", "w") as f:
        f.write("<anim>" + frame + frame + "</anim>")
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    rm.RegisterFormatHandler(g.AnimHandler())
    return g.IImageAnim(rm.Load("walk.anim"))


class Hits(ds.IColliderEvent):
    def __init__(self):
        ds.IColliderEvent.__init__(self)
        self.hits = []

    def Collide(self, collider, element):
        self.hits.append(element)


def test_sprite_plays_and_hit_tests(anim):
    s = sp.Sprite()
    s.anim = anim
    assert s.frameCount == 2
    assert s.GetLayerFlag("BODY", sp.LayerFlags.LF_LAYER_ON) == 1
    assert s.renderRect == g.Rect(0, 0, 6, 4)
    s.Run(None)
    s.Seek(0.15)
    assert s.currentFrame == 1
    scene = MANAGER.CreateScene()
    hits = Hits()
    c = scene.CreatePointCollider(5.5, 1, 0)
    c.collideCallback = hits
    c.threshold = 0.5
    assert not s.Intersect(c)  # only the shadow (alpha 100) lies under x 5
    c.threshold = 0.3
    assert s.Intersect(c)
    assert len(hits.hits) == 1 and hits.hits[0] == s
    s.SetLayerFlag("SHADOW", sp.LayerFlags.LF_LAYER_ON, False)
    assert not s.Intersect(c)


class PySprite(sp.ISprite):
    """A sprite written in Python."""

    def __init__(self):
        sp.ISprite.__init__(self)
        self.calls = []
        self._kids = MANAGER.CreateElementSeq()

    position = ds.Point(7, 8, 9)
    renderRect = g.Rect(1, 2, 3, 4)
    hFlip = 1
    children = property(lambda s: s._kids)

    def Run(self, scene):
        self.calls.append("Run")

    def Seek(self, dt):
        self.calls.append(("Seek", round(dt, 3)))

    def SendEvent(self, code, source):
        self.calls.append(("SendEvent", code, source))

    def Stop(self, scene):
        self.calls.append("Stop")


def test_python_sprite_used_natively(anim):
    py = PySprite()
    parent = sp.Sprite()
    parent.anim = anim
    assert parent.AddChild(py)
    parent.Run(None)
    parent.Seek(0.05)
    parent.SendEvent(ds.SceneEvents.SCENE_USER_BEGIN, parent)
    assert py.calls == ["Run", ("Seek", 0.05), ("SendEvent", 5, parent)]
    # The native accessors read the script's values through the server.
    assert sp.ISprite.position.__get__(py) == ds.Point(7, 8, 9)
    assert sp.ISprite.renderRect.__get__(py) == g.Rect(1, 2, 3, 4)
    assert sp.ISprite.hFlip.__get__(py) == 1
    t = sp.TalkieSprite()
    assert t.AddChild(py)
    assert t.children[0] is py


def test_talkie_sprite():
    t = sp.TalkieSprite()
    assert isinstance(t, sp.ITalkieSprite) and isinstance(t, sp.ISprite)
    assert t.renderMask == 1
    assert t.blinkEnabled == 1
    t.blinkEnabled = 0
    assert t.blinkEnabled == 0
    import drelsound
    assert isinstance(t.talkies, drelsound.ISoundSeries)
    t.hFlip = 3
    assert t.hFlip == 1


class Boom(Exception):
    pass


class OnceRaising(ds.ISceneEventSink):
    """Notes every code it is told; raises Boom once at `code`."""

    def __init__(self, code):
        ds.ISceneEventSink.__init__(self)
        self.code, self.told = code, []

    def Event(self, code, source):
        self.told.append(code)
        if code == self.code:
            self.code = None
            raise Boom(code)


@pytest.fixture
def long_anim(anim, tmp_path):
    """Four frames of the same picture, at the animation file's default rate."""
    with open("walk.anim") as f:
        text = f.read()
    frame = text[len("<anim>"):text.index("</frame>") + len("</frame>")]
    with open("walk4.anim", "w") as f:
        f.write("<anim>" + frame * 4 + "</anim>")
    rm = drelres.ResourceManager()
    return g.IImageAnim(rm.Load("walk4.anim"))


E = ds.SceneEvents


@pytest.mark.parametrize("kind,code", [("sprite", E.SCENE_ADVANCE), ("talkie", E.SCENE_ADVANCE),
                                       ("talkie", E.SCENE_RUN), ("talkie", E.SCENE_STOP)])
def test_a_sink_that_raises_costs_the_sprite_nothing_due(long_anim, kind, code):
    # The error leaves the operation once; the frames' events, the children's
    # step and the inner sprite's run or stop all happen.
    s = sp.Sprite() if kind == "sprite" else sp.TalkieSprite()
    s.anim = long_anim
    assert s.frameCount == 4
    sink = OnceRaising(code)
    s.RegisterEventSink(sink)
    child = PySprite()
    s.AddChild(child)
    step = 1.5 / long_anim.framesPerSecond  # to the middle of the second frame
    if code == E.SCENE_ADVANCE:
        s.Run(None)
        ran = len(sink.told)
        with pytest.raises(Boom):
            s.Seek(2 * step)  # three frames on: the first of their events raises
        assert (s.currentFrame, sink.told[ran:]) == (3, [E.SCENE_ADVANCE] * 3)
        if kind == "sprite":
            assert child.calls[-1] == ("Seek", round(2 * step, 3))
    elif code == E.SCENE_RUN:
        with pytest.raises(Boom):
            s.Run(None)
        s.Seek(step)  # the inner sprite runs
        assert s.currentFrame == 1 and child.calls[0] == "Run"
    else:
        s.Run(None)
        with pytest.raises(Boom):
            s.Stop(None)
        s.Seek(step)  # the inner sprite stopped
        assert s.currentFrame == 0


class Manager(sp.ISpriteManager):
    def __init__(self):
        sp.ISpriteManager.__init__(self)
        self.made = []

    def CreateSprite(self, name):
        s = sp.Sprite()
        self.made.append(name)
        return s


def test_script_sprite_manager():
    m = Manager()
    s = sp.ISpriteManager.CreateSprite(m, "hero")
    assert isinstance(s, sp.ISprite) and m.made == ["hero"]


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs the ffmpeg command")
def test_video_through_the_resource_manager(tmp_path):
    made = tmp_path / "clip.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=32x24:rate=10", "-frames:v", "5", "-c:v", "mpeg4", str(made)], check=True)
    clip = tmp_path / "clip.da2"
    made.rename(clip)
    rm = drelres.ResourceManager()
    assert rm.RegisterFormatHandler(sp.BinkHandler())
    v = sp.IVideoElement(rm.Load(str(clip)))
    assert v.isPlaying == 0
    assert v.rate == 10.0 and v.duration == pytest.approx(0.5)
    v.volume = 0.5
    assert v.volume == 0.5
    v.Run(None)
    assert v.isPlaying == 1
    v.time = 0.3
    assert v.time == pytest.approx(0.3)
    v.Seek(-1.0)
    assert v.time == 0.0
    v.Stop(None)
    assert v.isPlaying == 0
    assert rm.Load(str(tmp_path / "missing.da2")) is None


VIDEO_PLAYER = """
import resource, sys
import drelgraphics as g, drelres, drelsprite as sp
gs = g.GraphicsSystem()
t = gs.primaryVideoDev.CreateRenderTarget(g.VideoMode(64, 48, g.PixelFormat.PXL_X8R8G8B8), 0,
                                          g.TargetType.TARGET_WINDOWED)
camera = gs.CreateCamera()
camera.target = t
rm = drelres.ResourceManager()
rm.RegisterFormatHandler(sp.BinkHandler())
v = sp.IVideoElement(rm.Load(sys.argv[1]))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
v.Run(None)
shown = 0
while v.isPlaying and shown < 12:
    v.time = (shown + 0.5) / 10  # a jump to the next frame: due at once
    assert t.RenderBegin(0)
    v.Render(camera)
    assert t.RenderEnd()
    shown += 1
print(shown, v.isPlaying, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs the ffmpeg command")
def test_video_frames_beyond_the_size_limits_are_never_decoded(tmp_path):
    # An H.264 stream of 64x48 that switches to 8192x8192 (more than
    # 4096x4096 pixels) after 10 frames: the video stops there with a
    # message, having cost what the small frames cost.
    def h264(name, source, frames):
        r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-threads", "1", "-f", "lavfi", "-i", source,
                            "-frames:v", str(frames), "-c:v", "libx264", "-threads", "1", "-preset", "ultrafast",
                            "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-f", "h264", str(tmp_path / name)],
                           capture_output=True)
        if r.returncode != 0:
            pytest.skip("needs ffmpeg with libx264")
    h264("small.h264", "testsrc=size=64x48:rate=10", 10)
    h264("big.h264", "color=c=blue:size=8192x8192:rate=10", 1)
    (tmp_path / "grow.h264").write_bytes((tmp_path / "small.h264").read_bytes() +
                                         (tmp_path / "big.h264").read_bytes())
    played = {}
    for name in ("small", "grow"):
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-r", "10", "-f", "h264", "-i",
                        str(tmp_path / (name + ".h264")), "-c", "copy", str(tmp_path / (name + ".avi"))], check=True)
        (tmp_path / (name + ".avi")).rename(tmp_path / (name + ".da2"))
        r = subprocess.run([sys.executable, "-c", VIDEO_PLAYER, str(tmp_path / (name + ".da2"))],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy"))
        assert r.returncode == 0, r.stderr[-3000:]
        shown, playing, grown_kb = r.stdout.split()
        played[name] = (int(shown), playing, int(grown_kb), r.stderr)
    assert played["small"][:2] == (10, "0") and "video" not in played["small"][3]
    shown, playing, grown_kb, err = played["grow"]
    assert (shown, playing) == (11, "0")
    assert "a frame of 8192x8192, larger than 8192 pixels a side or 4096x4096 in all; it stops" in err
    assert grown_kb < played["small"][2] + (64 << 10)  # one frame of 8192x8192 takes 96 MB
