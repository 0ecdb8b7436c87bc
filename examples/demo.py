"""A small game: what the engine runs today.

The level's event stream comes out of a ZIP archive standing in for a
directory; a timer drives the main loop at 60 ticks a second, advances a
scene and draws it in a window: pictures the engine drew and saved as PNG
files, loaded back through the resource manager, moving for a few seconds
(closing the window or pressing Escape ends the show). The game ends when the stream says the
player is done and the show is over; the score is saved as XML with the
engine's writer and read back with its parser.

    drel-run examples/demo.py

Without a display (no DISPLAY) run it with SDL_VIDEODRIVER=dummy, as
tools/run-example.sh does: the window then exists in memory only.
"""
import os
import shutil
import sys
import tempfile
import zipfile

import drel
import drelevents as ev
import drelgraphics as g
import drelres
import drelscene as ds
import drelxml

GAME = 10000
SHOW_TICKS = 180  # three seconds of pictures at 60 ticks a second
PF = g.PixelFormat
LEVEL = """<event_stream>
  <classes>
    <classdef name="stream" value="7"><eventdef name="conditional" value="1"/></classdef>
    <classdef name="game" value="10000">
      <eventdef name="coin" value="1"/><eventdef name="won" value="2"/><eventdef name="lost" value="3"/>
    </classdef>
  </classes>
  <event><timestamp value="0.05"/><eventClass value="game"/><eventType value="coin"/><value value="10"/></event>
  <event><timestamp value="0.10"/><eventClass value="game"/><eventType value="coin"/><value value="25"/></event>
  <event><timestamp value="0.20"/><eventClass value="stream"/><eventType value="conditional"/>
    <code><if c="player.lives &lt;= 0"><raise e="lost"/></if><else><raise e="won"/></else>
      <event name="won"><eventClass value="game"/><eventType value="won"/></event>
      <event name="lost"><eventClass value="game"/><eventType value="lost"/></event></code></event>
</event_stream>
"""


class Lives(ev.IState):
    name = property(lambda self: "lives")

    def Value(self):
        return 3


class Player(ev.IStateSink):
    """What the level's conditional code asks about: player.lives."""
    name = property(lambda self: "player")
    states = property(lambda self: None)

    def __init__(self):
        ev.IStateSink.__init__(self)
        self.lives = Lives()

    def FindState(self, name):
        return self.lives if name == "lives" else None


class Sprite:
    """A picture moving across the screen, bouncing off its edges."""

    def __init__(self, image, x, y, dx, dy):
        self.image, self.x, self.y, self.dx, self.dy = image, x, y, dx, dy
        self.w, self.h = image.width, image.height

    def Seek(self, dt, width, height):
        self.x += self.dx * dt
        self.y += self.dy * dt
        if not 0 <= self.x <= width - self.w:
            self.dx = -self.dx
            self.x = min(max(self.x, 0), width - self.w)
        if not 0 <= self.y <= height - self.h:
            self.dy = -self.dy
            self.y = min(max(self.y, 0), height - self.h)

    def Render(self, camera):
        camera.target.RenderImage(self.image, 1.0, g.Rect(int(self.x), int(self.y), self.w, self.h),
                                  g.Rect(0, 0, self.w, self.h))


class Screen:
    """The window, a camera on it and the scene of pictures it shows."""

    def __init__(self, target, background, sprites, camera):
        self.target, self.background, self.sprites, self.camera = target, background, sprites, camera
        self.frames = 0
        self.closed = False

    def Frame(self, dt):
        w, h = self.target.width, self.target.height
        for s in self.sprites:
            s.Seek(dt, w, h)
        if not self.target.RenderBegin(0):
            return
        self.target.RenderImage(self.background, 1.0, g.Rect(0, 0, w, h), g.Rect(0, 0, w, h))
        for s in self.sprites:
            s.Render(self.camera)
        self.target.RenderEnd()
        self.frames += 1


class Game(ev.IEventReciever):
    """Receives the level's events, the window's and the timer's ticks."""

    def __init__(self, manager, scene_root, screen):
        ev.IEventReciever.__init__(self)
        self.manager, self.root, self.screen = manager, scene_root, screen
        self.score, self.ticks, self.result = 0, 0, None

    def over(self):
        shown = self.screen is None or self.screen.closed or self.ticks >= SHOW_TICKS
        return self.result is not None and shown

    def Raise(self, e):
        if e.eventClass == ev.EEventClass.CLASS_TIMER and e.eventType == ev.ETimerEvent.TIMER_TICK:
            self.ticks += 1
            self.root.Seek(e.value)  # advance the scene by the tick's time
            if self.screen and not self.screen.closed:
                self.screen.Frame(e.value)
            if self.ticks >= 600 or self.over():  # ten seconds at most
                self.manager.StopEventLoop()
        elif e.eventClass == ev.EEventClass.CLASS_RENDER_TARGET or e.eventClass == ev.EEventClass.CLASS_KEYBOARD:
            close = e.eventType == ev.ERenderTargetEvent.IEVENT_RT_CLOSE
            if e.eventClass == ev.EEventClass.CLASS_KEYBOARD:
                close = e.eventType == ev.EInputEvent.IEVENT_BUTTON_DOWN and e.elementID == ev.KeyCodes.KEY_ESCAPE
            if close:
                self.screen.closed = True
                if self.over():
                    self.manager.StopEventLoop()
        elif e.eventClass == GAME:
            if e.eventType == 1:
                self.score += int(e.value)
            else:
                self.result = "won" if e.eventType == 2 else "lost"
                if self.over():
                    self.manager.StopEventLoop()
        return ev.ERecieverReturn.EVENT_HANDLED


def draw_pictures(gs, resources, work):
    """Draws a sky and a ball with the engine and saves them as PNG files."""
    sky = gs.CreateImage(640, 480, PF.PXL_R8G8B8)
    for y in range(0, 480, 8):
        t = y / 480.0
        sky.Fill(g.Color(0.1 + 0.3 * t, 0.2 + 0.3 * t, 0.5 + 0.4 * t, 1.0), g.Rect(0, y, 640, 8))
    ball = gs.CreateImage(48, 48, PF.PXL_A8R8G8B8)
    ball.Fill(g.Color(0, 0, 0, 0), g.Rect(0, 0, 48, 48))
    for y in range(48):  # a disc, lighter towards its top
        dy = y - 23.5
        half = int((23.5 ** 2 - dy * dy) ** 0.5) if abs(dy) < 23.5 else 0
        if half:
            shade = 1.0 - y / 96.0
            ball.Fill(g.Color(shade, 0.6 * shade, 0.1, 1.0), g.Rect(24 - half, y, 2 * half, 1))
    for name, image in (("sky.png", sky), ("ball.png", ball)):
        if not resources.Save(image, os.path.join(work, name)):
            raise RuntimeError("cannot save " + name)


def open_screen(work, resources):
    """The window with its scene, or None when no display can be had."""
    gs = g.GraphicsSystem()
    device = gs.primaryVideoDev
    if device is None:
        return None
    target = device.CreateRenderTarget(g.VideoMode(640, 480, PF.PXL_X8R8G8B8), 0, g.TargetType.TARGET_WINDOWED)
    if target is None:
        return None
    target.title = "drel demo"
    draw_pictures(gs, resources, work)
    sky = g.IImage(resources.Load(os.path.join(work, "sky.png")))
    ball = g.IImage(resources.Load(os.path.join(work, "ball.png")))
    sprites = [Sprite(ball, 40 + 90 * i, 30 + 50 * i, 120 + 35 * i, 90 - 25 * i) for i in range(6)]
    camera = gs.CreateCamera()
    camera.target = target
    print("screen:", device.description, "%dx%d" % (target.width, target.height))
    return Screen(target, sky, sprites, camera)


class ScoreReader(drelxml.IContentHandler):
    def __init__(self):
        drelxml.IContentHandler.__init__(self)
        self.found = {}

    def StartElement(self, name, attrs):
        self.found[name] = {a.name: a.value for a in attrs}

    def EndElement(self, name):
        pass

    def Text(self, text):
        pass

    def Comment(self, text):
        pass


def main():
    work = tempfile.mkdtemp(prefix="drel-demo-")
    # "levels/" does not exist on disk: levels.zip stands in for it.
    with zipfile.ZipFile(os.path.join(work, "levels.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("intro.evt", LEVEL)

    resources = drelres.ResourceManager()
    resources.verboseOutput = 0
    resources.RegisterFormatHandler(ev.EvtHandler())
    resources.RegisterFormatHandler(g.PngHandler())
    manager = ev.EventManager()
    manager.maxLoopFrequency = 60.0

    level = ev.IEventStream(resources.Load(os.path.join(work, "levels", "intro.evt")))
    print("level loaded from the archive:", level.size, "entries")

    # The scene: a playback of the level under a transform-less root element.
    playback = manager.CreateEventStreamPlayback("intro")
    playback.stream = level
    manager.InstallEventStreamPlayback(playback)
    player = Player()
    manager.RegisterStateSink(player)

    screen = open_screen(work, resources)
    game = Game(manager, playback, screen)
    classes = drel.System().CreateUInt32Seq()
    classes += GAME
    classes += ev.EEventClass.CLASS_RENDER_TARGET
    classes += ev.EEventClass.CLASS_KEYBOARD
    manager.RegisterEventReciever(classes, game)
    if screen:
        ev.IEventSource(screen.target).handled = 1
        manager.GetEventSource(ev.EEventClass.CLASS_KEYBOARD, 0).handled = 1  # the window's keyboard
    timer = manager.CreateTimer()
    timer.tickFrequency = 60.0
    timer.duration = 10.0
    timer.eventReciever = game
    manager.InstallTimer(timer)

    manager.StartEventLoop()
    manager.UninstallTimer(timer)
    manager.UnregisterEventReciever(game)
    manager.UnregisterStateSink(player)
    manager.UninstallEventStreamPlayback(playback)
    print("game over after", game.ticks, "ticks:", game.result, "with score", game.score)
    if screen:
        print("frames drawn:", screen.frames)

    # Save the score with the engine's XML writer and read it back.
    xml = drelxml.XmlSystem()
    path = os.path.join(work, "score.xml")
    writer = xml.CreateXmlWriter()
    writer.Open(path)
    root = xml.CreateElement()
    root.name = "save"
    writer.PushContext(root)
    element = xml.CreateElement()
    element.name = "score"
    for name, value in (("player", "one"), ("points", str(game.score)), ("result", game.result)):
        attr = xml.CreateAttr()
        attr.name, attr.value = name, value
        element.attrs += attr
    writer.WriteElement(element)
    writer.PopContext()
    writer.Close()
    parser = drelxml.Parser()
    reader = ScoreReader()
    parser.contentHandler = reader
    if not parser.ParseFile(path):
        print("score file unreadable:", parser.errorString)
        return 1
    print("saved score read back:", reader.found["score"])

    # A scene walked with the scene manager.
    scenes = ds.SceneManager()
    transform = ds.Transform()
    transform.xyz = ds.Point(1, 2, 3)
    print("transform moves the origin to", transform.TransformPoint(ds.Point(0, 0, 0)))
    shutil.rmtree(work, ignore_errors=True)
    ok = game.result == "won" and game.score == 35 and reader.found["score"]["points"] == "35"
    ok = ok and (screen is None or screen.frames > 0)
    return 0 if ok and scenes is not None else 1


if __name__ == "__main__":
    sys.exit(main())
