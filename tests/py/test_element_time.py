"""Elements stepped for a long time by the tiny steps of a loop that never
sleeps: each element's time counts every step, however far it has run."""
import struct

import pytest

import drelevents as ev
import drelfont as f
import drelgraphics as g
import drelres
import drelsprite as sp

STEPS = 20000


def as_float(x):
    return struct.unpack("f", struct.pack("f", x))[0]


@pytest.fixture
def anim(tmp_path, monkeypatch):
    """Two frames at 0.1 frames per second: 20 seconds of animation."""
    PIL = pytest.importorskip("PIL.Image")
    monkeypatch.chdir(tmp_path)
    PIL.new("RGBA", (4, 4), (255, 0, 0, 255)).save("dot.png")
    frame = "<frame><layer><name value='dot'/><resource filename='dot.png'/></layer></frame>"
    (tmp_path / "slow.anim").write_text("<anim>" + frame * 2 + "</anim>")
    rm = drelres.ResourceManager()
    rm.RegisterFormatHandler(g.PngHandler())
    rm.RegisterFormatHandler(g.AnimHandler())
    a = g.IImageAnim(rm.Load("slow.anim"))
    a.framesPerSecond = 0.1
    return a


def image_string():
    """An element with the element base's own time."""
    return f.FontManager().CreateImageString()


def playback(tmp_path):
    """A playback whose only entry lies far ahead."""
    path = tmp_path / "far.evt"
    path.write_text("<event_stream><event><timestamp value='100'/></event></event_stream>")
    p = ev.EventManager().CreateEventStreamPlayback("far")
    p.stream = ev.IEventStream(ev.EvtHandler().Load(str(path)))
    return p


@pytest.mark.parametrize("kind", ["element", "playback", "sprite", "talkie"])
def test_tiny_steps_count_after_seconds_of_play(kind, anim, tmp_path):
    for start in (9.0, 16.0):
        for dt in (4e-7, 1e-6):
            if kind == "element":
                e = image_string()
            elif kind == "playback":
                e = playback(tmp_path)
            else:
                e = sp.Sprite() if kind == "sprite" else sp.TalkieSprite()
                e.anim = anim
            e.Run(None)
            e.time = start
            assert e.time == start
            for _ in range(STEPS):
                e.Seek(dt)
            want = start + STEPS * as_float(dt)
            assert abs(e.time - want) < 2e-6, (kind, start, dt, e.time, want)
            # A float set reads back as that float, also after the steps.
            e.time = as_float(16.1)
            assert e.time == as_float(16.1)
