"""A small headless game: what the engine runs today.

The level's event stream comes out of a ZIP archive standing in for a
directory; a timer drives the main loop at 60 ticks a second, advances a
scene and stops the game when the stream says the player is done; the
score is saved as XML with the engine's writer and read back with its
parser.

    drel-run examples/demo.py
"""
import os
import shutil
import sys
import tempfile
import zipfile

import drel
import drelevents as ev
import drelres
import drelscene as ds
import drelxml

GAME = 10000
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


class Game(ev.IEventReciever):
    """Receives the level's events and the timer's ticks."""

    def __init__(self, manager, scene_root):
        ev.IEventReciever.__init__(self)
        self.manager, self.root = manager, scene_root
        self.score, self.ticks, self.result = 0, 0, None

    def Raise(self, e):
        if e.eventClass == ev.EEventClass.CLASS_TIMER and e.eventType == ev.ETimerEvent.TIMER_TICK:
            self.ticks += 1
            self.root.Seek(e.value)  # advance the scene by the tick's time
            if self.ticks >= 600:  # ten seconds at most
                self.manager.StopEventLoop()
        elif e.eventClass == GAME:
            if e.eventType == 1:
                self.score += int(e.value)
            else:
                self.result = "won" if e.eventType == 2 else "lost"
                self.manager.StopEventLoop()
        return ev.ERecieverReturn.EVENT_HANDLED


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

    game = Game(manager, playback)
    classes = drel.System().CreateUInt32Seq()
    classes += GAME
    manager.RegisterEventReciever(classes, game)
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
    return 0 if ok and scenes is not None else 1


if __name__ == "__main__":
    sys.exit(main())
