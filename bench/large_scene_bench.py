#!/usr/bin/env python3
"""Steps of large games whose cost should follow their own work, not all the
game holds: size against cost.

- timers: one loop pass over N installed native timers (with no receiver)
  in which none finishes, and one in which a timer near the front finishes
  (it is done and uninstalled in that pass).
- receivers: registering N Python receivers on one class (all of them, one
  call each); then one delivery of an event to them (a queued event and a
  loop pass), and one in which the first receiver unregisters itself; then,
  each receiver registered on a class of its own too, unregistering all of
  them one by one.
- leaving: one delivery of an event to N Python receivers of one class,
  each of which unregisters itself in its call; one in which the first of
  N + 1 unregisters all the others in its call; registering one receiver N
  times on one class, and on N classes (one call each).
- layer: AddChild of N sprites to a sprite (all of them), and scene
  AddElement of N sprites; a bullet layer of N sprites in which a frame adds
  17 new bullets and removes 17 at random (1,000 a second each at 60 frames
  a second), per frame; Remove of a sprite of N children from a script's
  layer of N sprites (its children go to the layer).

Each run is a fresh process of one build, one size of one group; with
--against, the modules of another build run too, alternating with these one
run each (before and after a change, side by side). A cell is the median of
the runs.

    PYTHONPATH=build/lib/drel /usr/bin/python3 bench/large_scene_bench.py [--runs N]
        [--against OTHER/lib/drel] [--groups timers,receivers,leaving,layer]
"""
import json
import os
import statistics
import subprocess
import sys

from cd_bench_sides import options

SIZES = {"timers": (1000, 10000, 30000), "receivers": (1000, 10000, 30000), "leaving": (10000, 40000, 80000),
         "layer": (1000, 10000, 20000)}
ROWS = {
    "timers": (("pass, none finishing", "ms"), ("pass, one finishing", "ms")),
    "receivers": (("register all", "ms"), ("delivery", "ms"), ("delivery, one-shot first", "ms"),
                  ("unregister all, a class each", "ms")),
    "leaving": (("each leaving in its call", "ms"), ("first unregistering all", "ms"),
                ("one registered N times", "ms"), ("one in N classes", "ms")),
    "layer": (("AddChild all", "ms"), ("AddElement all", "ms"), ("bullet frame", "ms"),
              ("Remove under a script layer", "ms")),
}

CHILD = r"""
import json, random, statistics, sys, time
import drel
try:
    import drelres
except ImportError:
    drelres = None
if not hasattr(drelres, "ResourceManager"):
    import drel_fakeres
import drelevents as ev

group, n = sys.argv[1], int(sys.argv[2])
out = {}
USER = ev.EEventClass.CLASS_USER_BEGIN
NOT_HANDLED = ev.ERecieverReturn.EVENT_NOT_HANDLED
mgr = ev.EventManager()


class Stopper(ev.IEventReciever):
    # Ends the loop after the pass it ticks in.
    def Raise(self, e):
        if e.eventType == ev.ETimerEvent.TIMER_TICK:
            mgr.StopEventLoop()
        return NOT_HANDLED


def one_pass():
    t = time.perf_counter()
    mgr.StartEventLoop()
    return (time.perf_counter() - t) * 1000.0


stopper = mgr.CreateTimer()
stopper.tickFrequency = -1.0
stopper.eventReciever = Stopper()
mgr.InstallTimer(stopper)
one_pass()  # the first pass measures no time

if group == "timers":
    SAMPLES = 7
    finishers = []
    for _ in range(SAMPLES):
        f = mgr.CreateTimer()
        f.duration = 1e-9
        mgr.InstallTimer(f)
        f.running = False  # paused until its turn
        finishers.append(f)
    timers = []
    for _ in range(n):
        t = mgr.CreateTimer()
        t.tickFrequency = 0.0  # never ticks
        mgr.InstallTimer(t)
        timers.append(t)
    none, one = [], []
    for f in finishers:
        none.append(one_pass())
        f.running = True
        one.append(one_pass())
        assert f.IsDone()
    out["pass, none finishing"] = statistics.median(none)
    out["pass, one finishing"] = statistics.median(one)

elif group == "receivers":
    class Receiver(ev.IEventReciever):
        def Raise(self, e):
            return NOT_HANDLED

    SAMPLES = 5
    class OneShot(ev.IEventReciever):
        armed = False
        def Raise(self, e):
            if self.armed:
                mgr.UnregisterEventReciever(self)
            return NOT_HANDLED

    classes = drel.System().CreateUInt32Seq()
    classes += USER
    shots = [OneShot() for _ in range(SAMPLES)]
    rs = [Receiver() for _ in range(n)]
    register = mgr.RegisterEventReciever
    for s in shots:
        register(classes, s)
    t = time.perf_counter()
    for r in rs:
        register(classes, r)
    out["register all"] = (time.perf_counter() - t) * 1000.0
    plain, first = [], []
    e = ev.Event(USER, 1, 1.0, 0, 0)
    for s in shots:
        mgr.QueueEvent(e)
        plain.append(one_pass())
        s.armed = True
        mgr.QueueEvent(e)
        first.append(one_pass())
    out["delivery"] = statistics.median(plain)
    out["delivery, one-shot first"] = statistics.median(first)
    # Each receiver of a class of its own too: unregistering them one by one.
    for k, r in enumerate(rs):
        own = drel.System().CreateUInt32Seq()
        own += USER + 1 + k
        register(own, r)
    t = time.perf_counter()
    for r in rs:
        mgr.UnregisterEventReciever(r)
    out["unregister all, a class each"] = (time.perf_counter() - t) * 1000.0

elif group == "leaving":
    class Receiver(ev.IEventReciever):
        def Raise(self, e):
            return NOT_HANDLED

    class Leaver(ev.IEventReciever):
        def Raise(self, e):
            mgr.UnregisterEventReciever(self)
            return NOT_HANDLED

    class Taker(ev.IEventReciever):
        def Raise(self, e):
            for r in others:
                mgr.UnregisterEventReciever(r)
            return NOT_HANDLED

    classes = drel.System().CreateUInt32Seq()
    classes += USER
    register = mgr.RegisterEventReciever
    e = ev.Event(USER, 1, 1.0, 0, 0)
    leavers = [Leaver() for _ in range(n)]
    for r in leavers:
        register(classes, r)
    mgr.QueueEvent(e)
    out["each leaving in its call"] = one_pass()
    others = [Receiver() for _ in range(n)]
    register(classes, Taker())
    for r in others:
        register(classes, r)
    mgr.QueueEvent(e)
    out["first unregistering all"] = one_pass()
    one = Receiver()
    t = time.perf_counter()
    for _ in range(n):
        register(classes, one)
    out["one registered N times"] = (time.perf_counter() - t) * 1000.0
    mgr.UnregisterEventReciever(one)
    owns = []
    for k in range(n):
        own = drel.System().CreateUInt32Seq()
        own += USER + 1 + k
        owns.append(own)
    t = time.perf_counter()
    for own in owns:
        register(own, one)
    out["one in N classes"] = (time.perf_counter() - t) * 1000.0

elif group == "layer":
    import drelscene as sc
    import drelsprite as sp
    kids = [sp.Sprite() for _ in range(n)]
    layer = sp.Sprite()
    t = time.perf_counter()
    for k in kids:
        layer.AddChild(k)
    out["AddChild all"] = (time.perf_counter() - t) * 1000.0
    assert len(layer.children) == n
    scene = sc.SceneManager().CreateScene()
    t = time.perf_counter()
    for k in kids:
        scene.AddElement(k)
    out["AddElement all"] = (time.perf_counter() - t) * 1000.0
    # The bullet layer: the children of `layer`, tracked in `live`.
    FRAMES, PER_FRAME = 60, 17
    rng = random.Random(1)
    live = list(kids)
    spare = [sp.Sprite() for _ in range(FRAMES * PER_FRAME)]
    t = time.perf_counter()
    for frame in range(FRAMES):
        for _ in range(PER_FRAME):
            b = spare.pop()
            layer.AddChild(b)
            live.append(b)
        for _ in range(PER_FRAME):
            i = rng.randrange(len(live))
            live[i], live[-1] = live[-1], live[i]
            layer.RemoveChild(live.pop())
    out["bullet frame"] = (time.perf_counter() - t) * 1000.0 / FRAMES
    assert len(layer.children) == n

    class ScriptLayer(sc.ISceneElement):
        def __init__(self):
            sc.ISceneElement.__init__(self)
            self.kids = sc.SceneManager().CreateElementSeq()
        @property
        def children(self):
            return self.kids
        def AddChild(self, c):
            self.kids += c
            return True
        def RemoveChild(self, c):
            i = list(self.kids).index(c)
            self.kids[i:i + 1] = sc.SceneManager().CreateElementSeq()
            return True
    script_layer = ScriptLayer()
    scene = sc.SceneManager().CreateScene()
    scene.AddElement(script_layer)
    for _ in range(n):
        script_layer.AddChild(sp.Sprite())
    group_of = sp.Sprite()
    script_layer.AddChild(group_of)
    for _ in range(n):
        group_of.AddChild(sp.Sprite())
    t = time.perf_counter()
    group_of.Remove(scene)
    out["Remove under a script layer"] = (time.perf_counter() - t) * 1000.0
    assert len(script_layer.children) == 2 * n

print(json.dumps(out))
"""


def run(libdir, group, n):
    env = dict(os.environ, PYTHONPATH=libdir, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    r = subprocess.run([sys.executable, "-c", CHILD, group, str(n)], env=env, capture_output=True, text=True,
                       timeout=1800)
    if r.returncode != 0:
        sys.exit("run of %s %d with %s failed:\n%s" % (group, n, libdir, r.stderr))
    return json.loads(r.stdout.splitlines()[-1])


def main():
    args, sides = options(lambda ap: ap.add_argument("--groups", default="timers,receivers,leaving,layer"))
    groups = args.groups.split(",")
    names = [name for name, _ in sides]
    results = {}
    for group in groups:
        for n in SIZES[group]:
            for _ in range(args.runs):
                for name, libdir in sides:
                    got = run(libdir, group, n)
                    for row, _unit in ROWS[group]:
                        results.setdefault((group, row, n, name), []).append(got[row])
    print("Size against cost, median of %d runs (each a fresh process), builds alternating:" % args.runs)
    for group in groups:
        print()
        head = "%-28s %8s" % (group, "size") + "".join("%16s" % ("%s, ms" % name) for name in names)
        print(head)
        for row, _unit in ROWS[group]:
            for n in SIZES[group]:
                cells = [statistics.median(results[group, row, n, name]) for name in names]
                print("%-28s %8d" % (row, n) + "".join("%16.3f" % c for c in cells))
    return 0


if __name__ == "__main__":
    sys.exit(main())
