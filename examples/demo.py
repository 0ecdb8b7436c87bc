"""Sky Coins: a small game that shows what the engine does.

Everything the game needs is made when it starts, with the engine itself:

* pictures drawn with drelgraphics and saved as PNG files: the sky, the
  frames of the hero's walk, the frames of a spinning coin and two strips of
  letters;
* the hero's walk saved as an MNG file and the coin's spin as a run-length
  animation file (.rle), both loaded back and played by sprites (drelsprite);
* two fonts cut from the strips of letters (drelfont), which show the score,
  the time left and the result as image strings;
* a short "ding" written with Python's wave module and played by drelsound
  whenever the hero picks up a coin;
* the level: an event stream in a ZIP archive standing in for the "levels"
  directory. Its events drop coins at given places, and at the end its
  conditional code asks the player's score whether the level is won.

The arrow keys walk the hero, Escape ends the game. While nobody presses a
key (headless, or a window nobody plays in) an autopilot plays: it queues
the key events a player would type into the event manager. drelcollisionlib
finds where the hero meets a coin. At the end the score is saved as XML with
the engine's writer and read back with its parser.

    drel-run examples/demo.py            (tools/run-example.sh does this)

Without a display run it with SDL_VIDEODRIVER=dummy and SDL_AUDIODRIVER=dummy,
as tools/run-example.sh does: the window then exists in memory only.
"""
import math
import os
import shutil
import struct
import sys
import tempfile
import wave
import zipfile

import drel
import drelcollisionlib as dc
import drelevents as ev
import drelfont
import drelgraphics as g
import drelres
import drelscene as ds
import drelsound
import drelsprite as sp
import drelxml

WIDTH, HEIGHT = 640, 480
PF = g.PixelFormat
KEY = ev.KeyCodes
CLASS = ev.EEventClass
INPUT = ev.EInputEvent
ARROWS = {KEY.KEY_LEFT: (-1, 0), KEY.KEY_RIGHT: (1, 0), KEY.KEY_UP: (0, -1), KEY.KEY_DOWN: (0, 1)}
HERO_SPEED = 320.0  # pixels a second
SHOW_RESULT = 1.0  # seconds the result stays on screen
MAX_TICKS = 900  # fifteen seconds at most, whatever happens

# The level. A coin's value is its points, its elementID the spot it falls
# on (SPOTS). At 3.4 seconds the level asks the player's score.
GAME = 10000
LEVEL = """<event_stream>
  <classes>
    <classdef name="stream" value="7"><eventdef name="conditional" value="1"/></classdef>
    <classdef name="game" value="10000">
      <eventdef name="coin" value="1"/><eventdef name="won" value="2"/><eventdef name="lost" value="3"/>
    </classdef>
  </classes>
%s
  <event><timestamp value="3.4"/><eventClass value="stream"/><eventType value="conditional"/>
    <code><if c="player.score &gt;= 40"><raise e="won"/></if><else><raise e="lost"/></else>
      <event name="won"><eventClass value="game"/><eventType value="won"/></event>
      <event name="lost"><eventClass value="game"/><eventType value="lost"/></event></code></event>
</event_stream>
"""
COINS = [(0.1, 10, 0), (0.4, 5, 1), (0.8, 10, 2), (1.2, 10, 3), (1.6, 5, 4), (2.0, 10, 5), (2.4, 20, 6)]
SPOTS = [(400, 300), (500, 220), (400, 140), (250, 170), (170, 290), (300, 370), (460, 390)]
LEVEL_TIME = 3.4


def level_xml():
    coin = ('  <event><timestamp value="%.2f"/><eventClass value="game"/><eventType value="coin"/>'
            '<value value="%d"/><elementID value="%d"/></event>')
    return LEVEL % "\n".join(coin % c for c in COINS)


# ---- the art, drawn with the engine ----

def fill_ellipse(img, cx, cy, rx, ry, color):
    """Fills an ellipse row by row."""
    for y in range(int(cy - ry), int(cy + ry) + 1):
        t = (y + 0.5 - cy) / ry
        if abs(t) < 1:
            half = rx * math.sqrt(1 - t * t)
            x0, x1 = int(round(cx - half)), int(round(cx + half))
            if x1 > x0:
                img.Fill(g.Color(*color), g.Rect(x0, y, x1 - x0, 1))


def new_image(gs, w, h):
    return gs.CreateImage(w, h, PF.PXL_A8R8G8B8)  # transparent to begin with


def draw_sky(gs):
    sky = gs.CreateImage(WIDTH, HEIGHT, PF.PXL_X8R8G8B8)
    for y in range(0, HEIGHT, 4):
        t = y / HEIGHT
        sky.Fill(g.Color(0.25 + 0.4 * t, 0.45 + 0.35 * t, 0.85 + 0.1 * t, 1), g.Rect(0, y, WIDTH, 4))
    for cx, cy, size in ((110, 90, 1.0), (330, 60, 0.7), (540, 110, 1.2)):  # clouds
        for dx, dy, r in ((-30, 8, 20), (0, 0, 28), (32, 6, 22), (10, 14, 24)):
            fill_ellipse(sky, cx + dx * size, cy + dy * size, r * size * 1.3, r * size * 0.8, (1, 1, 1, 1))
    sky.Fill(g.Color(0.25, 0.6, 0.2, 1), g.Rect(0, 440, WIDTH, 40))  # grass
    sky.Fill(g.Color(0.15, 0.45, 0.1, 1), g.Rect(0, 440, WIDTH, 4))
    return sky


def draw_hero(gs, step):
    """One frame of the hero's walk (40 x 44): a round body, an eye looking
    right, and two feet that swing with the step (0 to 3)."""
    img = new_image(gs, 40, 44)
    bob = 1 if step % 2 else 0
    swing = (-3, 0, 3, 0)[step]
    for foot_x, sign in ((9, 1), (23, -1)):
        img.Fill(g.Color(0.35, 0.2, 0.1, 1), g.Rect(foot_x + sign * swing, 36, 9, 6))
    fill_ellipse(img, 20, 21 - bob, 17, 17, (0.6, 0.3, 0.05, 1))  # outline
    fill_ellipse(img, 20, 21 - bob, 15, 15, (0.95, 0.55, 0.15, 1))
    fill_ellipse(img, 17, 26 - bob, 9, 6, (1.0, 0.75, 0.4, 1))  # belly
    fill_ellipse(img, 27, 15 - bob, 5, 5, (1, 1, 1, 1))  # eye
    fill_ellipse(img, 29, 15 - bob, 2.5, 2.5, (0, 0, 0, 1))
    return img


def draw_coin(gs, turn):
    """One frame of a coin turning about its upright axis (28 x 28)."""
    img = new_image(gs, 28, 28)
    rx = max(1.0, 13.5 * abs(math.cos(math.pi * turn / 6)))
    fill_ellipse(img, 14, 14, rx, 13.5, (0.7, 0.45, 0.0, 1))
    if rx > 4:
        fill_ellipse(img, 14, 14, rx - 2.5, 11, (1.0, 0.82, 0.1, 1))
        fill_ellipse(img, 14 - rx / 3, 9, rx / 4, 3, (1.0, 1.0, 0.7, 1))
    return img


# A font of letters 5 high and 3 to 5 wide, from "-" to "Z" in character
# order; "#" is ink.
GLYPHS = [
    "...|...|###|...|...", "...|...|...|...|.#.", "..#|..#|.#.|#..|#..",  # - . /
    "###|#.#|#.#|#.#|###", ".#.|##.|.#.|.#.|###", "###|..#|###|#..|###", "###|..#|.##|..#|###",  # 0-3
    "#.#|#.#|###|..#|..#", "###|#..|###|..#|###", "###|#..|###|#.#|###", "###|..#|.#.|.#.|.#.",  # 4-7
    "###|#.#|###|#.#|###", "###|#.#|###|..#|###",  # 8 9
    "...|.#.|...|.#.|...", "...|.#.|...|.#.|#..", "..#|.#.|#..|.#.|..#", "...|###|...|###|...",  # : ; < =
    "#..|.#.|..#|.#.|#..", "###|..#|.##|...|.#.", ".#.|#.#|###|#..|.##",  # > ? @
    ".#.|#.#|###|#.#|#.#", "##.|#.#|##.|#.#|##.", ".##|#..|#..|#..|.##", "##.|#.#|#.#|#.#|##.",  # A-D
    "###|#..|##.|#..|###", "###|#..|##.|#..|#..", ".##.|#...|#.##|#..#|.##.", "#.#|#.#|###|#.#|#.#",  # E-H
    "###|.#.|.#.|.#.|###", "..#|..#|..#|#.#|.#.", "#.#|#.#|##.|#.#|#.#", "#..|#..|#..|#..|###",  # I-L
    "#...#|##.##|#.#.#|#...#|#...#", "#..#|##.#|#.##|#..#|#..#", ".##.|#..#|#..#|#..#|.##.",  # M-O
    "##.|#.#|##.|#..|#..", ".##.|#..#|#..#|#.##|.###", "##.|#.#|##.|#.#|#.#", ".##|#..|.#.|..#|##.",  # P-S
    "###|.#.|.#.|.#.|.#.", "#.#|#.#|#.#|#.#|###", "#.#|#.#|#.#|#.#|.#.", "#...#|#...#|#.#.#|##.##|#...#",  # T-W
    "#.#|#.#|.#.|#.#|#.#",  # X
    "#.#|#.#|.#.|.#.|.#.", "###|..#|.#.|#..|###",  # Y Z
]
FIRST_CHAR = ord("-")


def draw_letters(gs, scale, ink):
    """The strip a font is cut from: the glyphs side by side, each scaled up
    and outlined in dark blue (which keeps letters apart in a text), each
    closed by a transparent column."""
    edge = max(1, scale // 3)
    cells, x = [], 0
    for glyph in GLYPHS:
        rows = glyph.split("|")
        cells.append((x, rows))
        x += len(rows[0]) * scale + 2 * edge + 1
    strip = new_image(gs, x, 5 * scale + 2 * edge)
    for color, grow in (((0.1, 0.1, 0.3, 1), edge), (ink, 0)):  # the outline first, then the ink
        for left, rows in cells:
            for y, row in enumerate(rows):
                for x, c in enumerate(row):
                    if c == "#":
                        strip.Fill(g.Color(*color), g.Rect(left + edge + x * scale - grow, edge + y * scale - grow,
                                                           scale + 2 * grow, scale + 2 * grow))
    return strip


def write_ding(path):
    """A tenth of a second of a fading bell at 22050 Hz, 16-bit mono."""
    rate, frames = 22050, 2600
    samples = (int(11000 * math.exp(-i / 700.0) * (math.sin(2 * math.pi * 1320 * i / rate)
                                                   + 0.5 * math.sin(2 * math.pi * 1980 * i / rate)))
               for i in range(frames))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", s) for s in samples))


def make_animation(resources, work, name, frames, hotspot, rate, kind):
    """Writes each frame as a PNG file and an animation XML file naming them,
    loads that, and saves it in the engine's own animation formats: "rle"
    (run-length compressed) or "mng". Returns the file's path."""
    layers = []
    for i, frame in enumerate(frames):
        png = os.path.join(work, "%s%d.png" % (name, i))
        if not resources.Save(frame, png):
            raise RuntimeError("cannot save " + png)
        layers.append("<frame><offset x='%d' y='%d'/><layer><name value='body'/><resource filename='%s'/>"
                      "</layer></frame>" % (hotspot[0], hotspot[1], png))
    xml = os.path.join(work, name + ".anim")
    with open(xml, "w") as f:
        f.write("<anim>%s</anim>" % "".join(layers))
    anim = g.IImageAnim(resources.Load(xml))
    anim.framesPerSecond = rate
    path = os.path.join(work, "%s.%s" % (name, kind))
    if not resources.Save(anim, path):
        raise RuntimeError("cannot save " + path)
    return path


def make_font(resources, gs, work, name, scale, ink):
    """Saves a strip of letters as PNG, loads it back and cuts a font from it."""
    path = os.path.join(work, name + ".png")
    if not resources.Save(draw_letters(gs, scale, ink), path):
        raise RuntimeError("cannot save " + path)
    strip = g.IImage(resources.Load(path))
    last = FIRST_CHAR + len(GLYPHS)
    # Characters "-" to "Z"; a space as wide as "-"; the baseline under "A".
    font = drelfont.FontManager().CreateFontFromImage(strip, name, drelfont.AsciiData(FIRST_CHAR, last,
                                                                                      ord("-"), ord("A")))
    if font is None:
        raise RuntimeError("the letters of %s cannot be cut apart" % name)
    return font


# ---- what is on screen ----

def image_string(font, x, y, h=drelfont.HorizontalJustification.HJUSTIFY_LEFT,
         v=drelfont.VerticalJustification.VJUSTIFY_TOP):
    s = drelfont.FontManager().CreateImageString()
    s.font, s.hJustify, s.vJustify = font, h, v
    s.position = ds.Point(x, y, 0)
    return s


class Hud:
    """The score, the time left and, at the end, the result, as image
    strings: scene elements that draw themselves through a camera."""

    def __init__(self, small, big):
        H, V = drelfont.HorizontalJustification, drelfont.VerticalJustification
        self.score = image_string(small, 12, 10)
        self.clock = image_string(small, WIDTH - 12, 10, H.HJUSTIFY_RIGHT)
        self.banner = image_string(big, WIDTH / 2, HEIGHT / 2 - 30, H.HJUSTIFY_CENTER, V.VJUSTIFY_CENTER)
        self.texts = {}

    def show(self, element, words):
        if self.texts.get(element) != words:  # a new text makes a new image
            element.SetText(words)
            self.texts[element] = words

    def update(self, score, time_left, result):
        self.show(self.score, "SCORE %d" % score)
        self.show(self.clock, "TIME %.1f" % time_left)
        if result:
            self.show(self.banner, {"won": "YOU WIN", "lost": "TIME UP", "quit": "BYE"}[result])

    def elements(self, result):
        return [self.score, self.clock] + ([self.banner] if result else [])


class Screen:
    """The window, a camera on it and the sky behind everything."""

    def __init__(self, target, camera, sky):
        self.target, self.camera, self.sky = target, camera, sky
        self.frames = 0

    def draw(self, elements):
        if not self.target.RenderBegin(0):
            return
        whole = g.Rect(0, 0, WIDTH, HEIGHT)
        self.target.RenderImage(self.sky, 1.0, whole, whole)
        for element in elements:  # sprites and image strings draw themselves
            element.Render(self.camera)
        self.target.RenderEnd()
        self.frames += 1


def open_screen(gs, resources, work):
    """The window, or None when no display can be had."""
    device = gs.primaryVideoDev
    target = device and device.CreateRenderTarget(g.VideoMode(WIDTH, HEIGHT, PF.PXL_X8R8G8B8), 0,
                                                  g.TargetType.TARGET_WINDOWED)
    if not target:
        return None
    target.title = "Sky Coins"
    print("screen:", device.description, "%dx%d" % (target.width, target.height))
    path = os.path.join(work, "sky.png")
    if not resources.Save(draw_sky(gs), path):
        raise RuntimeError("cannot save " + path)
    camera = gs.CreateCamera()
    camera.target = target
    return Screen(target, camera, g.IImage(resources.Load(path)))


# ---- the game ----

COLLIDERS = dc.CollisionSystem().factory


class Hero:
    """The player's sprite and the sphere it collides with."""

    def __init__(self, anim):
        self.sprite = sp.Sprite()
        self.sprite.anim = anim
        self.sprite.loopCount = 0  # walks for ever
        self.sprite.Run(None)
        self.collider = COLLIDERS.Sphere()
        self.collider.radius = 18
        self.x, self.y = 320.0, 260.0
        self.place()

    def place(self):
        self.sprite.position = ds.Point(self.x, self.y, 0)
        self.collider.center = ds.Point(self.x, self.y, 0)

    def walk(self, keys, dt):
        dx = sum(ARROWS[k][0] for k in keys)
        dy = sum(ARROWS[k][1] for k in keys)
        if dx or dy:
            step = HERO_SPEED * dt / math.hypot(dx, dy)
            self.x = min(max(self.x + dx * step, 20), WIDTH - 20)
            self.y = min(max(self.y + dy * step, 60), HEIGHT - 24)
            self.place()
            self.sprite.Seek(dt)  # the feet move only while walking
        if dx:
            self.sprite.hFlip = 1 if dx < 0 else 0  # face the way it walks


class Coin:
    """A spinning coin on a spot, worth some points, with the box it collides with."""

    def __init__(self, anim, spot, points, phase):
        self.x, self.y = spot
        self.points = points
        self.sprite = sp.Sprite()
        self.sprite.anim = anim
        self.sprite.loopCount = 0
        self.sprite.position = ds.Point(self.x, self.y, 0)
        self.sprite.Run(None)
        self.sprite.Seek(phase)
        self.collider = COLLIDERS.Box()
        self.collider.min = ds.Point(self.x - 12, self.y - 12, -1)
        self.collider.max = ds.Point(self.x + 12, self.y + 12, 1)


class Autopilot:
    """Plays while nobody else does: each tick it picks the nearest coin and
    queues the arrow-key events a player would type to walk there. They reach
    the game through the event manager like the keyboard's own, but come from
    no device (deviceID 0), so the game tells them from real keys."""

    def __init__(self, manager):
        self.manager, self.down = manager, set()

    def steer(self, hero, coins):
        want = set()
        if coins:
            coin = min(coins, key=lambda c: math.hypot(c.x - hero.x, c.y - hero.y))
            for key, (kx, ky) in ARROWS.items():
                if (coin.x - hero.x) * kx + (coin.y - hero.y) * ky > 4:
                    want.add(key)
        for key in want - self.down:
            self.type(key, True)
        for key in self.down - want:
            self.type(key, False)
        self.down = want

    def type(self, key, down):
        kind = INPUT.IEVENT_BUTTON_DOWN if down else INPUT.IEVENT_BUTTON_UP
        self.manager.QueueEvent(ev.Event(CLASS.CLASS_KEYBOARD, kind, 1.0 if down else 0.0, 0, key))


class Score(ev.IState):
    name = property(lambda self: "score")

    def __init__(self, game):
        ev.IState.__init__(self)
        self.game = game

    def Value(self):
        return self.game.score


class Player(ev.IStateSink):
    """What the level's conditional code asks about: player.score."""
    name = property(lambda self: "player")
    states = property(lambda self: None)

    def __init__(self, game):
        ev.IStateSink.__init__(self)
        self.score = Score(game)

    def FindState(self, name):
        return self.score if name == "score" else None


class Game(ev.IEventReciever):
    """Receives the timer's ticks, the keys, the window's events and the
    level's events."""

    def __init__(self, manager, art, screen, hud, ding):
        ev.IEventReciever.__init__(self)
        self.manager, self.art, self.screen, self.hud, self.ding = manager, art, screen, hud, ding
        self.hero = Hero(art["hero"])
        self.coins = []
        self.keys = set()
        self.autopilot = Autopilot(manager)
        self.score, self.picked, self.ticks, self.time = 0, 0, 0, 0.0
        self.result, self.shown = None, 0.0

    def Raise(self, e):
        if e.eventClass == CLASS.CLASS_TIMER and e.eventType == ev.ETimerEvent.TIMER_TICK:
            self.tick(e.value)
        elif e.eventClass == CLASS.CLASS_KEYBOARD:
            self.key(e)
        elif e.eventClass == CLASS.CLASS_RENDER_TARGET and e.eventType == ev.ERenderTargetEvent.IEVENT_RT_CLOSE:
            self.end("quit")
        elif e.eventClass == GAME:
            if e.eventType == 1:  # a coin falls
                spot = SPOTS[e.elementID % len(SPOTS)]
                self.coins.append(Coin(self.art["coin"], spot, int(e.value), 0.07 * len(self.coins)))
            else:
                self.end("won" if e.eventType == 2 else "lost")
        return ev.ERecieverReturn.EVENT_HANDLED

    def key(self, e):
        if e.deviceID and self.autopilot:  # a real keyboard: someone is playing
            print("a player took over from the autopilot")
            self.autopilot, self.keys = None, set()
        elif not e.deviceID and not self.autopilot:
            return  # what the autopilot queued before it stopped
        down = e.eventType == INPUT.IEVENT_BUTTON_DOWN
        if e.elementID == KEY.KEY_ESCAPE and down:
            self.end("quit")
        elif e.elementID in ARROWS:
            if down:
                self.keys.add(e.elementID)
            elif e.eventType == INPUT.IEVENT_BUTTON_UP:
                self.keys.discard(e.elementID)

    def tick(self, dt):
        self.ticks += 1
        if self.result is None:
            if self.autopilot:
                self.autopilot.steer(self.hero, self.coins)
            self.hero.walk(self.keys, dt)
            self.pick_up_coins()
            self.time += dt
        else:
            self.shown += dt
        for coin in self.coins:
            coin.sprite.Seek(dt)
        self.hud.update(self.score, max(0.0, LEVEL_TIME - self.time), self.result)
        if self.screen:
            sprites = [c.sprite for c in self.coins] + [self.hero.sprite]
            self.screen.draw(sprites + self.hud.elements(self.result))
        if self.shown >= SHOW_RESULT or self.ticks >= MAX_TICKS:
            self.manager.StopEventLoop()

    def pick_up_coins(self):
        for coin in [c for c in self.coins if self.hero.collider.TestIntersection(c.collider)]:
            self.coins.remove(coin)
            self.score += coin.points
            self.picked += 1
            print("picked up %d points at %.2f s: score %d" % (coin.points, self.time, self.score))
            if self.ding:
                self.ding.Stop(None)
                self.ding.Run(None)

    def end(self, result):
        if self.result is None:
            self.result = result
        if result == "quit":
            self.manager.StopEventLoop()


# ---- the saved score ----

def save_score(path, score, result):
    xml = drelxml.XmlSystem()
    writer = xml.CreateXmlWriter()
    writer.Open(path)
    root = xml.CreateElement()
    root.name = "save"
    writer.PushContext(root)
    element = xml.CreateElement()
    element.name = "score"
    for name, value in (("player", "one"), ("points", str(score)), ("result", result)):
        attr = xml.CreateAttr()
        attr.name, attr.value = name, value
        element.attrs += attr
    writer.WriteElement(element)
    writer.PopContext()
    writer.Close()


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


def read_score(path):
    parser = drelxml.Parser()
    reader = ScoreReader()
    parser.contentHandler = reader
    if not parser.ParseFile(path):
        print("score file unreadable:", parser.errorString)
        return None
    return reader.found.get("score")


def main():
    work = tempfile.mkdtemp(prefix="drel-demo-")
    try:
        return play(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def play(work):
    resources = drelres.ResourceManager()
    resources.verboseOutput = 0
    for handler in (ev.EvtHandler(), g.PngHandler(), g.AnimHandler(), g.RleHandler(), g.MngHandler()):
        resources.RegisterFormatHandler(handler)
    sound = drelsound.SoundSystem()  # the sound output; it also lets the resource manager read WAV files
    manager = ev.EventManager()
    manager.maxLoopFrequency = 60.0
    gs = g.GraphicsSystem()

    # "levels/" does not exist on disk: levels.zip stands in for it.
    with zipfile.ZipFile(os.path.join(work, "levels.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("sky.evt", level_xml())
    level = ev.IEventStream(resources.Load(os.path.join(work, "levels", "sky.evt")))
    print("level loaded from the archive:", level.size, "entries")

    hero = make_animation(resources, work, "hero", [draw_hero(gs, i) for i in range(4)], (20, 22), 8.0, "mng")
    coin = make_animation(resources, work, "coin", [draw_coin(gs, i) for i in range(6)], (14, 14), 12.0, "rle")
    art = {"hero": g.IImageAnim(resources.Load(hero)), "coin": g.IImageAnim(resources.Load(coin))}
    art["hero"].framesPerSecond = 8.0  # MNG files keep no frame rate of their own
    small = make_font(resources, gs, work, "sky_small", 3, (1, 1, 1, 1))
    big = make_font(resources, gs, work, "sky_big", 6, (1, 0.85, 0.2, 1))
    ding_path = os.path.join(work, "ding.wav")
    write_ding(ding_path)
    ding = drelsound.SoundManager().LoadSound(ding_path, False)
    print("made: %s (%d frames), %s (%d frames), fonts %s and %s, %s" % (
        os.path.basename(hero), len(art["hero"].frames), os.path.basename(coin), len(art["coin"].frames),
        small.id, big.id, "a ding" if ding and sound.soundHandle else "no sound"))

    screen = open_screen(gs, resources, work)
    playback = manager.CreateEventStreamPlayback("sky")
    playback.stream = level
    manager.InstallEventStreamPlayback(playback)
    game = Game(manager, art, screen, Hud(small, big), ding)
    player = Player(game)
    manager.RegisterStateSink(player)
    classes = drel.System().CreateUInt32Seq()
    for c in (GAME, CLASS.CLASS_RENDER_TARGET, CLASS.CLASS_KEYBOARD):
        classes += c
    manager.RegisterEventReciever(classes, game)
    if screen:
        ev.IEventSource(screen.target).handled = 1  # the window's close button
        manager.GetEventSource(CLASS.CLASS_KEYBOARD, 0).handled = 1  # the window's keyboard
    timer = manager.CreateTimer()
    timer.tickFrequency = 60.0
    timer.duration = MAX_TICKS / 60.0
    timer.eventReciever = game
    manager.InstallTimer(timer)

    manager.StartEventLoop()

    manager.UninstallTimer(timer)
    manager.UnregisterEventReciever(game)
    manager.UnregisterStateSink(player)
    manager.UninstallEventStreamPlayback(playback)
    who = "the autopilot" if game.autopilot else "a player"
    print("game over after %d ticks: %s, score %d from %d of %d coins, played by %s" % (
        game.ticks, game.result, game.score, game.picked, len(COINS), who))
    if screen:
        print("frames drawn:", screen.frames)

    path = os.path.join(work, "score.xml")
    save_score(path, game.score, game.result or "quit")
    saved = read_score(path)
    print("saved score read back:", saved)
    ok = saved == {"player": "one", "points": str(game.score), "result": game.result or "quit"}
    return 0 if ok and (screen is None or screen.frames > 0) else 1


if __name__ == "__main__":
    sys.exit(main())
