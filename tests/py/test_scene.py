"""The drelscene module: types, transforms, colliders, and scenes of native
and Python-implemented elements."""
import ctypes
import gc
import os
import subprocess
import sys
import weakref

import pytest

import drel
import drelscene as ds
import drelscene_test as native

MANAGER = ds.SceneManager()
E = ds.SceneEvents


class PyElement(ds.ISceneElement):
    """A scene element written in Python: the time model of the native base."""

    freed = 0

    def __init__(self, name, pos=(0.0, 0.0, 0.0)):
        ds.ISceneElement.__init__(self)
        self.name = name
        self.pos = pos
        self.calls = []
        self._kids = MANAGER.CreateElementSeq()
        self._sinks = []
        self._rate, self._time, self._loops = 1.0, 0.0, 1
        self._running = self._paused = False

    def __del__(self):
        PyElement.freed += 1

    def _tell(self, code, source):
        for s in list(self._sinks):
            s.Event(code, source)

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

    def AddChild(self, c):
        if c is None or c in list(self._kids):
            return False
        self._kids += c
        return True

    def InsertChild(self, i, c):
        self._kids[i:i] = MANAGER.CreateElementSeq() + c
        return True

    def RemoveChild(self, c):
        kids = list(self._kids)
        if c not in kids:
            return False
        i = kids.index(c)
        self._kids[i:i + 1] = MANAGER.CreateElementSeq()
        return True

    def RemoveChildren(self):
        self._kids[:] = MANAGER.CreateElementSeq()

    def RegisterEventSink(self, s):
        if s is not None and s not in self._sinks:
            self._sinks.append(s)

    def UnregisterEventSink(self, s):
        if s in self._sinks:
            self._sinks.remove(s)

    def Run(self, scene):
        self.calls.append("Run")
        if not self._running:
            self._running, self._paused, self._time = True, False, 0.0
            self._tell(E.SCENE_RUN, self)
            for c in self._kids:
                c.Run(scene)

    def Stop(self, scene):
        self.calls.append("Stop")
        if self._running:
            self._running, self._paused, self._time = False, False, 0.0
            self._tell(E.SCENE_STOP, self)
            for c in self._kids:
                c.Stop(scene)

    def Seek(self, dt):
        self.calls.append("Seek")
        if self._running and not self._paused:
            self._time += dt
            self._tell(E.SCENE_ADVANCE, self)
            for c in self._kids:
                c.Seek(dt)

    def SendEvent(self, code, source):
        self._tell(code, source)
        for c in self._kids:
            c.SendEvent(code, source)

    def Intersect(self, collider):
        p = ds.IPointCollider(collider).point
        hit = all(abs(a - b) <= collider.threshold for a, b in zip((p.x, p.y, p.z), self.pos))
        if hit:
            collider.Collide(self)
        return hit


class Sink(ds.ISceneEventSink):
    freed = 0

    def __init__(self):
        ds.ISceneEventSink.__init__(self)
        self.log = []

    def __del__(self):
        Sink.freed += 1

    def Event(self, code, source):
        self.log.append((int(code), source))


def names(it):
    out = []
    while True:
        e = it.NextElement()
        if e is None:
            return out
        out.append(getattr(e, "name", "native"))


def test_types_in_declaration_order_with_their_bases():
    order = ["IListener", "Point", "IPointSeq", "Vector", "IVectorSeq", "Matrix", "ITransform",
             "ColliderType", "IColliderEvent", "ICollider", "IPointCollider", "ITraverser", "IScene",
             "ISceneIterator", "SceneEvents", "ISceneEventSink", "EventReturn", "ISceneElement",
             "ISceneElementSeq", "ISceneManager"]
    types = [n for n, v in vars(ds).items() if isinstance(v, type)]
    assert types == order
    for n in order:
        t = getattr(ds, n)
        assert t.__module__ == "drelscene" and t.__name__ == n
    assert ds.IPointCollider.__base__ is ds.ICollider
    assert ds.ISceneElementSeq.__base__ is drel.IObject and ds.ISceneElement.__base__ is drel.IObject
    for enum, values in ((ds.ColliderType, {"COLLIDE_POINT": 0}),
                         (ds.EventReturn, {"EVENT_NOT_HANDLED": 0, "EVENT_HANDLED": 1}),
                         (ds.SceneEvents, {"SCENE_RUN": 0, "SCENE_ADVANCE": 1, "SCENE_STOP": 2,
                                           "SCENE_PAUSE": 3, "SCENE_RESUME": 4, "SCENE_USER_BEGIN": 5})):
        assert issubclass(enum, int)
        assert {k: int(getattr(enum, k)) for k in values} == values


def test_get_py_type_export():
    lib = ctypes.PyDLL(ds.__file__)
    lib.drelsceneGetPyType.restype = ctypes.c_void_p
    lib.drelsceneGetPyType.argtypes = [ctypes.c_char_p]
    assert lib.drelsceneGetPyType(b"SceneEvents") == id(ds.SceneEvents)
    assert ds.SceneEvents.SCENE_USER_BEGIN == 5
    for missing in (b"Scene", b"Poin", b"PointX", b""):
        assert lib.drelsceneGetPyType(missing) is None


def test_structs():
    assert (ds.Point(1).x, ds.Point(1).y, ds.Point(1).z) == (1.0, 0.0, 0.0)
    with pytest.raises(TypeError):
        ds.Point("x")
    m = ds.Matrix(*range(16))
    assert (m._11, m._14, m._41, m._44) == (0.0, 3.0, 12.0, 15.0)


@pytest.mark.parametrize("steps, point, expect", [
    ([], (1, 2, 3), (1, 2, 3)),
    ([("xyz", (1, 2, 3))], (0, 0, 0), (1, 2, 3)),
    ([("xyz", (1, 2, 3)), ("xyz", (1, 2, 3))], (0, 0, 0), (2, 4, 6)),
    ([("hpr", (90, 0, 0))], (1, 0, 0), (0, 1, 0)),
    ([("hpr", (0, 90, 0))], (0, 1, 0), (0, 0, 1)),
    ([("hpr", (0, 0, 90))], (1, 0, 0), (0, 0, -1)),
    ([("xyz", (1, 0, 0)), ("hpr", (90, 0, 0))], (1, 0, 0), (1, 1, 0)),
])
def test_transform_cases(steps, point, expect):
    t = ds.Transform()
    assert t.matrix == ds.Matrix(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1)
    for attr, v in steps:
        setattr(t, attr, ds.Point(*v) if attr == "xyz" else ds.Vector(*v))
    r = t.TransformPoint(ds.Point(*point))
    assert (r.x, r.y, r.z) == pytest.approx(expect, abs=1e-6)


def test_transform_attributes():
    t = ds.Transform()
    t.xyz = ds.Point(1, 2, 3)
    t.xyz = ds.Point(1, 2, 3)
    assert t.xyz == ds.Point(1, 2, 3) and t.matrix._41 == 2.0
    before = t.matrix
    t.heading = 45
    assert t.hpr == ds.Vector(45, 0, 0) and t.matrix == before
    with pytest.raises(TypeError):
        t.TransformPoint(None)
    with pytest.raises(TypeError):
        t.xyz = ds.Vector(1, 2, 3)
    assert t.xyz == ds.Point(1, 2, 3)


class FixedTransform(ds.ITransform):
    def TransformPoint(self, p):
        return ds.Point(1, 2, 3)


class WrongTransform(ds.ITransform):
    def TransformPoint(self, p):
        return ds.Vector(1, 2, 3)


def test_python_transform_seen_by_native_callers():
    r = native.transform_point(FixedTransform(), ds.Point(7, 7, 7))
    assert r == ds.Point(1, 2, 3)
    with pytest.raises(TypeError):
        native.transform_point(WrongTransform(), ds.Point())
    with pytest.raises(NotImplementedError):
        native.transform_point(ds.ITransform(), ds.Point())  # overrides nothing


def test_paused_set_to_two_reads_back_one():
    e = native.Element()
    e.paused = 2
    assert e.paused == 0  # stopped: ignored
    e.Run(None)
    e.paused = 2
    assert e.paused == 1
    e.paused = 0
    assert e.paused == 0


def test_python_sink_lives_while_the_element_holds_it():
    e = native.Element()
    s = Sink()
    log = s.log
    ref = weakref.ref(s)
    Sink.freed = 0
    e.RegisterEventSink(s)
    del s
    gc.collect()
    assert ref() is not None and Sink.freed == 0
    e.Run(None)
    e.Seek(0.5)
    e.SendEvent(E.SCENE_USER_BEGIN, None)
    assert [c for c, _ in log] == [0, 1, 5]
    assert log[0][1] == e
    e.UnregisterEventSink(ref())
    gc.collect()
    assert ref() is None and Sink.freed == 1
    # The same when the element itself dies.
    log.clear()  # the log holds the element
    s = Sink()
    ref = weakref.ref(s)
    e.RegisterEventSink(s)
    del s
    del e
    gc.collect()
    assert ref() is None and Sink.freed == 2


def test_walks_and_release_reach_any_depth_across_modules():
    # Elements of two modules, one below the other, each module with its own
    # copy of the element base: walks and the release stay flat all the way.
    code = """
import drelscene as ds, drelscene_test as native, drelsprite as sp
class Sink(ds.ISceneEventSink):
    def __init__(self):
        ds.ISceneEventSink.__init__(self)
        self.codes = []
    def Event(self, code, source):
        self.codes.append(int(code))
chain = [native.Element() if i % 2 else sp.Sprite() for i in range(100000)]
for upper, lower in zip(chain, chain[1:]):
    assert upper.AddChild(lower)
deep = Sink()
chain[-1].RegisterEventSink(deep)
root = chain[0]
del chain
root.Run(None)
root.Seek(0.5)
root.SendEvent(1000, None)
root.Stop(None)
print(deep.codes)
del root
print("released")
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                       env=dict(os.environ, SDL_VIDEODRIVER="dummy"))
    assert r.returncode == 0, r.stderr
    codes = [int(E.SCENE_RUN), int(E.SCENE_ADVANCE), 1000, int(E.SCENE_STOP)]
    assert r.stdout.split("\n")[:2] == [str(codes), "released"], r.stdout


def test_walks_reach_any_depth_and_end_only_on_a_cycle():
    chain = [native.Element() for _ in range(3000)]
    for upper, lower in zip(chain, chain[1:]):
        assert upper.AddChild(lower)
    deep, mid = Sink(), Sink()
    chain[-1].RegisterEventSink(deep)
    chain[1500].RegisterEventSink(mid)
    root = chain[0]
    root.Run(None)
    root.Seek(0.5)
    assert chain[-1].time == 0.5
    root.SendEvent(E.SCENE_USER_BEGIN, None)
    root.Stop(None)
    assert [c for c, _ in deep.log] == [E.SCENE_RUN, E.SCENE_ADVANCE, E.SCENE_USER_BEGIN, E.SCENE_STOP]
    # A cycle made through the children sequence: every element of it is
    # told once, the walk ends where it meets an element above itself.
    chain[-1].children.__iadd__(chain[1500])
    mid.log.clear()
    deep.log.clear()
    root.Run(None)
    root.Seek(0.25)
    root.SendEvent(E.SCENE_USER_BEGIN, None)
    codes = [E.SCENE_RUN, E.SCENE_ADVANCE, E.SCENE_USER_BEGIN]
    assert [c for c, _ in mid.log] == codes and [c for c, _ in deep.log] == codes
    assert chain[1500].time == 0.25
    chain[-1].RemoveChildren()


@pytest.mark.parametrize("edit,told", [
    ("a registers c", "abc"),      # walked live: c follows b
    ("b registers c", "ab"),       # b was last when its call began
    ("a unregisters a", "ab"),     # the next entry was taken before the call
    ("a unregisters b", "a"),      # gone before its turn
    ("b unregisters a", "ab"),
])
def test_sinks_registered_or_unregistered_during_a_round(edit, told):
    e = native.Element()
    heard = []
    sinks = {}

    class Editing(ds.ISceneEventSink):
        def __init__(self, name):
            ds.ISceneEventSink.__init__(self)
            self.name = name

        def Event(self, code, source):
            heard.append(self.name)
            who, verb, whom = edit.split()
            if who == self.name:
                if verb == "registers":
                    e.RegisterEventSink(sinks[whom])
                else:
                    e.UnregisterEventSink(sinks[whom])

    for name in "abc":
        sinks[name] = Editing(name)
    e.RegisterEventSink(sinks["a"])
    e.RegisterEventSink(sinks["b"])
    e.Run(None)
    assert "".join(heard) == told


def test_python_element_lives_while_a_native_parent_holds_it():
    parent = native.Element()
    child = PyElement("c")
    ref = weakref.ref(child)
    PyElement.freed = 0
    assert parent.AddChild(child)
    assert not parent.AddChild(child)
    del child
    gc.collect()
    assert ref() is not None
    assert parent.children[0] is ref()  # handed back as the script's own object
    assert parent.RemoveChild(ref())
    gc.collect()
    assert ref() is None and PyElement.freed == 1


def test_python_children_of_native_parents_run_seek_and_stop():
    parent = native.Element()
    child = PyElement("c")
    parent.AddChild(child)
    parent.Run(None)
    parent.Seek(0.25)
    parent.paused = True
    parent.Seek(0.25)  # paused: the children stand still
    parent.paused = False
    parent.Stop(None)
    assert child.calls == ["Run", "Seek", "Stop"]
    assert parent.time == 0.0


def test_mixed_tree_walks_and_native_edits():
    scene = MANAGER.CreateScene()
    a, b = PyElement("A"), PyElement("B")
    n = native.Element()
    a1, a3 = PyElement("A1"), PyElement("A3")
    a.AddChild(a1)
    a.AddChild(n)
    a1.AddChild(a3)
    scene.AddElement(a)
    scene.AddElement(b)
    assert names(scene.Begin()) == ["A", "A1", "A3", "native", "B"]
    assert names(MANAGER.CreateIterator(a1)) == ["A1", "A3"]
    assert names(MANAGER.CreateIterator(None)) == []
    # A native element in a Python parent: the native edits find the parent
    # through the scene and call the Python AddChild and RemoveChild.
    n.AddChild(PyElement("N1"))
    n.Remove(scene)
    assert names(MANAGER.CreateIterator(a)) == ["A", "A1", "A3", "N1"]
    # Cycles through Python elements are refused by the native checks too.
    assert not n.InsertAbove(n)
    assert not n.AddChild(n)
    a.AddChild(n)
    m = native.Element()
    n.AddChild(m)
    assert not m.AddChild(a)
    assert not m.InsertChild(0, n)


def test_missing_override_and_errors_reach_the_script():
    class Lazy(ds.ISceneElement):
        pass

    class Failing(PyElement):
        def Run(self, scene):
            raise ValueError("no run")

    parent = native.Element()
    parent.AddChild(Failing("f"))
    with pytest.raises(ValueError, match="no run"):
        parent.Run(None)
    lazy = Lazy()
    with pytest.raises(NotImplementedError):
        lazy.Run(None)  # the wrapper finds no script method: fails at once
    with pytest.raises(NotImplementedError):
        parent.AddChild(lazy)  # the cycle check reads `children`



class Boom(Exception):
    pass


class Teller(ds.ISceneEventSink):
    """Says its name in `heard` when told; raises Boom(name) once when armed."""

    def __init__(self, name, heard):
        ds.ISceneEventSink.__init__(self)
        self.name, self.heard, self.armed = name, heard, False

    def Event(self, code, source):
        self.heard.append(self.name)
        if self.armed:
            self.armed = False
            raise Boom(self.name)


class Leaf(PyElement):
    """A script element that says its name for each call; raises once when armed."""

    def __init__(self, name, heard):
        PyElement.__init__(self, name)
        self.heard, self.armed = heard, False

    def _call(self):
        self.heard.append(self.name)
        if self.armed:
            self.armed = False
            raise Boom(self.name)

    def Run(self, scene):
        self._call()
        PyElement.Run(self, scene)

    def Stop(self, scene):
        self._call()
        PyElement.Stop(self, scene)

    def Seek(self, dt):
        self._call()
        PyElement.Seek(self, dt)

    def SendEvent(self, code, source):
        self._call()
        PyElement.SendEvent(self, code, source)


WALKS = {
    "Run": lambda root: root.Run(None),
    "Stop": lambda root: root.Stop(None),
    "Seek": lambda root: root.Seek(0.25),
    "SendEvent": lambda root: root.SendEvent(E.SCENE_USER_BEGIN, None),
    "pause": lambda root: setattr(root, "paused", True),
}


@pytest.mark.parametrize("op,raisers", [
    (op, raisers) for op in ("Run", "Stop", "Seek", "SendEvent")
    for raisers in (("r1",), ("a",), ("G",), ("r2", "b"), ("a", "G"))
] + [("pause", ("r1",)), ("pause", ("r1", "r2"))])
def test_a_walk_meeting_a_scripts_error_finishes_and_raises_it_once(op, raisers, monkeypatch):
    # root (sinks r1, r2) has children A (sink a; child G, a script element)
    # and B (sink b): every other sink and element gets its call once, in
    # order; the first error leaves the operation, a second one goes to
    # sys.unraisablehook.
    heard = []
    root, a_el, b_el = native.Element(), native.Element(), native.Element()
    leaf = Leaf("G", heard)
    tellers = {n: Teller(n, heard) for n in ("r1", "r2", "a", "b")}
    root.RegisterEventSink(tellers["r1"])
    root.RegisterEventSink(tellers["r2"])
    a_el.RegisterEventSink(tellers["a"])
    b_el.RegisterEventSink(tellers["b"])
    root.AddChild(a_el)
    root.AddChild(b_el)
    a_el.AddChild(leaf)
    if op in ("Stop", "Seek", "pause"):
        root.Run(None)
    heard.clear()
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append((type(u.exc_value), u.exc_value.args,
                                                                            u.object)))
    objects = dict(tellers, G=leaf)
    for name in raisers:
        objects[name].armed = True
    # A report names what the walk called: a child's sink fails inside the child's call.
    reported = [(Boom, (name,), dict(objects, a=a_el, b=b_el)[name]) for name in raisers[1:]]
    with pytest.raises(Boom) as raised:
        WALKS[op](root)
    assert raised.value.args == (raisers[0],)
    assert raised.traceback[-1].name in ("Event", "_call")  # the script's own frame
    assert heard == (["r1", "r2"] if op == "pause" else ["r1", "r2", "a", "G", "b"])
    assert unraisable == reported
    # The state each element took stays, and nothing is left owed.
    heard.clear()
    if op == "Run":
        root.Run(None)  # running already: a no-op
        assert heard == []
        root.Seek(0.25)  # the children run
        assert heard == ["r1", "r2", "a", "G", "b"]
    elif op == "Stop":
        root.Seek(0.25)  # every element stopped
        assert heard == [] and leaf.calls[-1] == ("Run" if "G" in raisers else "Stop")
    elif op == "Seek":
        assert (root.time, a_el.time, b_el.time, leaf.time) == (0.25, 0.25, 0.25, 0.0 if "G" in raisers else 0.25)
    elif op == "pause":
        assert root.paused and not a_el.paused
    assert unraisable == reported
    a_el.RemoveChildren()  # the leaf's log holds the root

def test_null_native_pointers_raise_type_error_and_none_keeps_its_meaning():
    bare = ds.ISceneElement.__new__(ds.ISceneElement)

    class SkipsInit(ds.ISceneEventSink):
        def __init__(self):
            pass

    e = native.Element()
    with pytest.raises(TypeError):
        bare.Run(None)
    with pytest.raises(TypeError):
        e.AddChild(bare)
    with pytest.raises(TypeError):
        e.RegisterEventSink(SkipsInit())
    assert e.AddChild(None) == 0
    assert e.Intersect(None) == 0
    e.Render(None)  # the graphics module need not be loaded for a null camera
    e.Emit(ds.IListener())
    e.Apply(ds.ITraverser())


class Hits(ds.IColliderEvent):
    def __init__(self):
        ds.IColliderEvent.__init__(self)
        self.hits = []

    def Collide(self, collider, element):
        self.hits.append((collider, element))


def test_point_collider_picks_an_element():
    scene = MANAGER.CreateScene()
    for name, pos in (("left", (0, 0, 0)), ("right", (10, 0, 0)), ("top", (10, 10, 0))):
        scene.AddElement(PyElement(name, pos))
    n = native.Element()
    scene.AddElement(n)
    c = scene.CreatePointCollider(10.5, 0, 0)
    assert c.type == ds.ColliderType.COLLIDE_POINT and c.threshold == 0.0
    assert ds.IPointCollider(c).point == ds.Point(10.5, 0, 0)
    c.threshold = 1.0
    hits = Hits()
    c.collideCallback = hits
    it = scene.Begin()
    picked = []
    while (e := it.NextElement()) is not None:
        if e.Intersect(c):
            picked.append(e.name)
    assert picked == ["right"]
    assert hits.hits == [(c, hits.hits[0][1])] and hits.hits[0][1].name == "right"
    # An attribute set to another type fails and keeps its value; None clears.
    with pytest.raises(TypeError):
        c.collideCallback = ds.Transform()
    assert c.collideCallback is hits
    ref = weakref.ref(hits)
    del hits
    c.collideCallback = None
    gc.collect()
    assert ref() is None and c.collideCallback is None
    c.Collide(n)  # no callback: nothing


def test_native_elements_are_freed():
    gc.collect()
    before = native.live()
    root = native.Element()
    for _ in range(3):
        root.AddChild(native.Element())
    root.AddChild(PyElement("p"))
    assert native.live() == before + 4
    del root
    gc.collect()
    assert native.live() == before


def test_drelscene_links_no_other_module():
    out = subprocess.run(["readelf", "-d", ds.__file__], capture_output=True, text=True, check=True).stdout
    needed = [l.split("[")[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]
    assert "libdrel_core.so" in needed
    assert not [n for n in needed if n.startswith("drel") or "cpython" in n]


def test_scene_demo_through_the_host_program():
    run = os.environ.get("DREL_RUN")
    if not run:
        pytest.skip("host program not built")
    demo = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "scene_demo.py")
    r = subprocess.run([run, demo], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert "picked: ship" in r.stdout
    assert "walk: world ship flame rock" in r.stdout


def test_missing_base_type_fails_the_import_every_time():
    for _ in range(2):
        with pytest.raises(ImportError, match="drelnowhere.IThing"):
            import drelscene_badbase  # noqa: F401
        assert "drelscene_badbase" not in sys.modules


def test_get_py_type_before_the_import_readies_the_types_once():
    code = (
        "import ctypes, importlib.util\n"
        "spec = importlib.util.find_spec('drelscene')\n"
        "lib = ctypes.PyDLL(spec.origin)\n"
        "lib.drelsceneGetPyType.restype = ctypes.c_void_p\n"
        "before = lib.drelsceneGetPyType(b'Point')\n"
        "import drelscene, importlib\n"
        "assert before == id(drelscene.Point) == lib.drelsceneGetPyType(b'Point')\n"
        "assert drelscene.Point(1).x == 1.0\n"
        "importlib.reload(drelscene)\n"
        "assert id(drelscene.Point) == before\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ)
    assert r.returncode == 0, r.stderr


class EditingSink(ds.ISceneEventSink):
    def __init__(self, world):
        ds.ISceneEventSink.__init__(self)
        self.world = world

    def Event(self, code, source):
        w = self.world
        if w.depth < 2 and w.rng.random() < 0.5:
            w.edit()


class World:
    """Random edits over native and Python elements; sinks edit too."""

    def __init__(self, seed):
        import random
        self.rng = random.Random(seed)
        self.depth = 0
        self.scene = MANAGER.CreateScene()
        self.native = [native.Element() for _ in range(8)]
        self.python = [PyElement(f"p{i}") for i in range(8)]
        self.sinks = [EditingSink(self) for _ in range(3)]

    def edit(self):
        r = self.rng
        self.depth += 1
        n, m = r.choice(self.native), r.choice(self.native)
        anyone = r.choice(self.native + self.python)
        op = r.randrange(16)
        try:
            if op <= 2:
                n.AddChild(anyone)
            elif op == 3:
                n.InsertChild(r.randrange(-3, 4), anyone)
            elif op == 4:
                n.RemoveChild(anyone)
            elif op == 5:
                anyone.RemoveChildren() if r.random() < 0.2 else None
            elif op == 6:
                n.InsertAbove(m)
            elif op == 7:
                n.Remove(self.scene)
            elif op == 8:
                n.Replace(self.scene, m)
            elif op == 9:
                n.ReplaceGraph(self.scene, m) if r.random() < 0.5 else n.Detach(self.scene)
            elif op == 10:
                anyone.RegisterEventSink(r.choice(self.sinks))
            elif op == 11:
                anyone.UnregisterEventSink(r.choice(self.sinks))
            elif op == 12 and self.depth < 2:
                r.choice([anyone.Run, anyone.Stop])(self.scene)
            elif op == 13 and self.depth < 2:
                anyone.Seek(0.1) if r.random() < 0.5 else anyone.SendEvent(E.SCENE_USER_BEGIN, n)
            elif op == 14:
                (self.scene.AddElement if r.random() < 0.6 else self.scene.RemoveElement)(anyone)
            elif op == 15:
                it = self.scene.Begin() if r.random() < 0.5 else MANAGER.CreateIterator(anyone)
                for _ in range(50):
                    if it.NextElement() is None:
                        break
        finally:
            self.depth -= 1


def test_random_edits_over_native_and_python_elements():
    gc.collect()
    before = native.live()
    w = World(7)
    for _ in range(5000):
        w.edit()
    refs = [weakref.ref(p) for p in w.python]
    for e in w.native + w.python:
        e.RemoveChildren()
        for s in w.sinks:
            e.UnregisterEventSink(s)
    del w, e, s  # the last sink refers to the world
    gc.collect()
    assert native.live() == before
    assert all(r() is None for r in refs)
