"""A scene of elements written in Python: build it, run it, advance and
pause it, stop it, walk it with an iterator and pick an element with a
point collider.

    drel-run examples/scene_demo.py
"""
import sys

import drelscene as ds

E = ds.SceneEvents
manager = ds.SceneManager()


class Element(ds.ISceneElement):
    """A scene element with a position, implemented in Python."""

    def __init__(self, name, pos=(0.0, 0.0, 0.0), radius=0.0):
        ds.ISceneElement.__init__(self)
        self.name, self.pos, self.radius = name, pos, radius
        self._kids = manager.CreateElementSeq()
        self._sinks = []
        self._rate, self._time, self._loops = 1.0, 0.0, 1
        self._running = self._paused = False

    # Attributes the native code reads and writes.
    rate = property(lambda s: s._rate, lambda s, v: setattr(s, "_rate", v))
    time = property(lambda s: s._time, lambda s, v: setattr(s, "_time", v))
    loopCount = property(lambda s: s._loops, lambda s, v: setattr(s, "_loops", v))
    duration = property(lambda s: 0.0)
    children = property(lambda s: s._kids)

    @property
    def paused(self):
        return self._paused

    @paused.setter
    def paused(self, p):
        if self._running and bool(p) != self._paused:
            self._paused = bool(p)
            self._tell(E.SCENE_PAUSE if p else E.SCENE_RESUME, self)

    def _tell(self, code, source):
        for sink in list(self._sinks):
            sink.Event(code, source)

    def AddChild(self, child):
        if child is None or child in list(self._kids):
            return False
        self._kids += child
        return True

    def RemoveChild(self, child):
        kids = list(self._kids)
        if child not in kids:
            return False
        i = kids.index(child)
        self._kids[i:i + 1] = manager.CreateElementSeq()
        return True

    def RemoveChildren(self):
        self._kids[:] = manager.CreateElementSeq()

    def RegisterEventSink(self, sink):
        if sink is not None and sink not in self._sinks:
            self._sinks.append(sink)

    def UnregisterEventSink(self, sink):
        if sink in self._sinks:
            self._sinks.remove(sink)

    def Run(self, scene):
        if not self._running:
            self._running, self._paused, self._time = True, False, 0.0
            self._tell(E.SCENE_RUN, self)
            for child in self._kids:
                child.Run(scene)

    def Stop(self, scene):
        if self._running:
            self._running, self._paused, self._time = False, False, 0.0
            self._tell(E.SCENE_STOP, self)
            for child in self._kids:
                child.Stop(scene)

    def Seek(self, dt):
        if self._running and not self._paused:
            self._time += dt * self._rate
            self._tell(E.SCENE_ADVANCE, self)
            for child in self._kids:
                child.Seek(dt)

    def SendEvent(self, code, source):
        self._tell(code, source)
        for child in self._kids:
            child.SendEvent(code, source)

    def Intersect(self, collider):
        if collider.type != ds.ColliderType.COLLIDE_POINT or self.radius <= 0:
            return False
        p = ds.IPointCollider(collider).point
        d2 = sum((a - b) ** 2 for a, b in zip((p.x, p.y, p.z), self.pos))
        hit = d2 <= (self.radius + collider.threshold) ** 2
        if hit:
            collider.Collide(self)
        return hit


class Logger(ds.ISceneEventSink):
    def __init__(self):
        ds.ISceneEventSink.__init__(self)
        self.seen = []

    def Event(self, code, source):
        self.seen.append((E(code).name, source.name))


class Picker(ds.IColliderEvent):
    def __init__(self):
        ds.IColliderEvent.__init__(self)
        self.picked = []

    def Collide(self, collider, element):
        self.picked.append(element.name)


def main():
    # Build: world holds a ship (with its flame) and a rock.
    scene = manager.CreateScene()
    world = Element("world")
    ship = Element("ship", (10.0, 5.0, 0.0), radius=2.0)
    flame = Element("flame", (8.0, 5.0, 0.0))
    rock = Element("rock", (-20.0, 0.0, 0.0), radius=4.0)
    world.AddChild(ship)
    world.AddChild(rock)
    ship.AddChild(flame)
    scene.AddElement(world)
    log = Logger()
    ship.RegisterEventSink(log)
    flame.rate = 2.0

    # Run, advance, pause the ship, advance, resume, stop.
    world.Run(scene)
    for _ in range(4):
        world.Seek(0.25)
    ship.paused = True
    world.Seek(0.5)
    print(f"times: world {world.time:.2f} ship {ship.time:.2f} flame {flame.time:.2f} rock {rock.time:.2f}")
    assert (world.time, ship.time, flame.time, rock.time) == (1.5, 1.0, 2.0, 1.5)
    ship.paused = False
    world.SendEvent(E.SCENE_USER_BEGIN, world)
    world.Stop(scene)
    assert world.time == ship.time == 0.0
    kinds = [k for k, _ in log.seen]
    print("ship events:", " ".join(kinds))
    assert kinds == ["SCENE_RUN"] + ["SCENE_ADVANCE"] * 4 + ["SCENE_PAUSE", "SCENE_RESUME",
                                                             "SCENE_USER_BEGIN", "SCENE_STOP"]

    # Walk the scene in pre-order.
    it = scene.Begin()
    walk = []
    while (e := it.NextElement()) is not None:
        walk.append(e.name)
    print("walk:", " ".join(walk))
    assert walk == ["world", "ship", "flame", "rock"]

    # Pick with a point collider.
    collider = scene.CreatePointCollider(11.0, 6.0, 0.0)
    collider.threshold = 0.5
    picker = Picker()
    collider.collideCallback = picker
    it = scene.Begin()
    while (e := it.NextElement()) is not None:
        e.Intersect(collider)
    print("picked:", " ".join(picker.picked))
    assert picker.picked == ["ship"]
    return 0


if __name__ == "__main__":
    sys.exit(main())
