"""The drelcollisionlib module: its types, colliders with scene points, trees,
rays, and script callbacks and colliders taking part in collision passes."""
import ctypes

import pytest

import drel
import drelscene as ds
import drelcollisionlib as dc

SYSTEM = dc.CollisionSystem()
F = SYSTEM.factory
P = ds.Point
CF = dc.CollisionFlags


def point(p):
    return (p.x, p.y, p.z)


def box(lo, hi):
    b = F.Box()
    b.min, b.max = P(*lo), P(*hi)
    return b


def sphere(c, r, v=(0.0, 0.0, 0.0)):
    s = F.Sphere()
    s.center, s.radius, s.velocity = P(*c), r, P(*v)
    return s


def seq(*items):
    s = F.Sequence()
    for c in items:
        s += c
    return s


class Recorder(dc.IColliderCallback):
    def __init__(self):
        dc.IColliderCallback.__init__(self)
        self.calls = []

    def Callback(self, collider, other):
        self.calls.append((collider, other))


def test_types_in_order_with_their_bases():
    names = ["RinkCornerOrientation_PY", "BoardsOrientation_PY", "GoalOrientation_PY", "CollisionSignals",
             "CollisionFlags", "IColliderCallback", "ICollider", "IColliderSeq", "IBoxCollider", "ISphereCollider",
             "ICylinderCollider", "IRinkCornerCollider", "IBoardsCollider", "IGoalCollider", "IColliderTree",
             "IRayCallback", "IRay", "ICollisionSystem", "IColliderFactory"]
    for n in names:
        t = getattr(dc, n)
        assert t.__name__ == n and t.__module__ == "drelcollisionlib"
    for n in names[5:]:
        assert issubclass(getattr(dc, n), drel.IObject)
    for n in ["IBoxCollider", "ISphereCollider", "ICylinderCollider", "IRinkCornerCollider", "IBoardsCollider",
              "IGoalCollider"]:
        assert issubclass(getattr(dc, n), dc.ICollider)
    assert not issubclass(dc.IBoardsCollider, dc.IBoxCollider)
    assert CF.CF_SIGNAL_ONLY == 8 and isinstance(CF.CF_SIGNAL_ONLY, int)
    assert dc.RinkCornerOrientation_PY.RC_ORIENT_SW == 3
    assert dc.GoalOrientation_PY.GL_ORIENT_S == 1
    assert dc.CollisionSignals.CS_DIRECT_COLLISION == 2


def test_exports():
    lib = ctypes.CDLL(dc.__file__)
    lib.drelcollisionlibGetPyType.restype = ctypes.c_void_p
    lib.drelcollisionlibGetPyType.argtypes = [ctypes.c_char_p]
    assert lib.drelcollisionlibGetPyType(b"ICollider") == id(dc.ICollider)
    assert lib.drelcollisionlibGetPyType(b"drelcollisionlib.ICollider") is None
    assert lib.drelcollisionlibGetPyType(b"Point") is None
    assert dc.CollisionSystem().factory is not None
    a, b = dc.CollisionSystem(), dc.CollisionSystem()
    assert a.factory.Box() is not None
    assert isinstance(a, dc.ICollisionSystem) and isinstance(b.factory, dc.IColliderFactory)


def test_attributes():
    b = F.Box()
    b.velocity = P(1, 2, 3)
    v = b.velocity
    assert isinstance(v, ds.Point) and point(v) == (1, 2, 3)
    b.mass = 2.5
    with pytest.raises(Exception):
        b.mass = "heavy"
    assert b.mass == 2.5
    b.ident = "puck"
    assert b.ident == "puck" and b.type == "box"
    b.flags = CF.CF_SIGNAL_ONLY | CF.CF_IGNORE_THIS_OBJECT
    assert b.flags == 10
    rc = F.RinkCorner()
    rc.orientation = dc.RinkCornerOrientation_PY.RC_ORIENT_NE
    rc.center, rc.radius, rc.height = P(0, 0, 0), 10.0, 1.0
    assert rc.orientation == 1 and isinstance(rc.orientation, dc.RinkCornerOrientation_PY)
    bb = rc.BoundingBox()
    assert isinstance(bb, dc.IBoxCollider)
    assert point(bb.min) == (0, -10, 0) and point(bb.max) == (10, 0, 1)
    g = F.Goal()
    g.internalMin = P(1, 1, 1)
    assert point(g.internalMin) == (1, 1, 1)
    g.tagData = dc.CollisionSignals.CS_GOAL_SCORED
    assert g.tagData == 1
    assert [F.Sphere().type, F.Cylinder().type, F.Boards().type, F.Goal().type] == \
        ["sphere", "cylinder", "boards", "goal"]


def test_sequence_protocol():
    a, b, c = F.Box(), F.Sphere(), F.Cylinder()
    s = seq(a, b)
    assert len(s) == 2 and s[-1].type == "sphere"
    assert isinstance(s[0], dc.ICollider)
    s += seq(c)
    assert [x.type for x in s] == ["box", "sphere", "cylinder"]
    t = s + a
    assert len(t) == 4 and len(s) == 3
    assert [x.type for x in s[1:10]] == ["sphere", "cylinder"]
    with pytest.raises(IndexError):
        s[3]


def test_callback_hears_collisions_during_a_pass():
    handler = sphere((0, 0, 0), 1.0, (1.0, 1.0, 0.0))
    wall = box((0.5, -5, -5), (3, 5, 5))
    signal = box((-0.3, 0.5, -5), (0.3, 3, 5))
    behind = box((-3, -5, -5), (-0.5, 5, 5))  # touched, but moved away from
    wall.ident, signal.ident, behind.ident = "wall", "signal", "behind"
    signal.flags = CF.CF_SIGNAL_ONLY
    rec = Recorder()
    handler.callback = rec
    assert isinstance(handler.callback, dc.IColliderCallback)
    tree = F.Tree()
    assert tree.Init(seq(signal, behind))
    assert SYSTEM.HandleCollisions(seq(handler, wall), tree)
    # Tree candidates come first, then the pass's own sequence.
    assert [(me.type, other.ident) for me, other in rec.calls] == [("sphere", "signal"), ("sphere", "wall")]
    assert all(isinstance(me, dc.ICollider) and isinstance(o, dc.ICollider) for me, o in rec.calls)
    v = handler.velocity
    assert abs(v.x) < 1e-6 and abs(v.y - 1.0) < 1e-6   # slides along the wall
    handler.callback = None
    assert handler.callback is None


def test_callback_may_change_and_drop_things_mid_pass():
    handler = sphere((0, 0, 0), 1.0, (1.0, 0.0, 0.0))
    walls = [box((0.5, -5, -5), (3, 5, 5)) for _ in range(3)]
    colliders = seq(handler, *walls)

    class Dropper(dc.IColliderCallback):
        def __init__(self):
            dc.IColliderCallback.__init__(self)
            self.n = 0

        def Callback(self, me, other):
            self.n += 1
            colliders[0:len(colliders)] = F.Sequence()
            me.callback = None
            me.mass = 5.0

    d = Dropper()
    handler.callback = d
    del handler, walls
    assert SYSTEM.HandleCollisions(colliders, None)
    assert d.n == 1 and len(colliders) == 0


def test_callback_error_reaches_the_script():
    handler = sphere((0, 0, 0), 1.0, (1.0, 0.0, 0.0))

    class Bad(dc.IColliderCallback):
        def Callback(self, me, other):
            raise RuntimeError("boom")

    handler.callback = Bad()
    with pytest.raises(RuntimeError):
        handler.HandleCollisions(seq(handler, box((0.5, -5, -5), (3, 5, 5))), None)


# Three spheres each run into a wall of their own; the callbacks of the
# first and the third raise. Ten boxes on a ray whose callback raises at the
# third and the seventh hit. Every pass and test finishes what was due (the
# first sphere's contact resolved too), then the first error is raised and
# the later one goes to sys.unraisablehook.
def test_pass_and_ray_finish_what_was_due_before_raising(monkeypatch):
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_type))

    class Raising(dc.IColliderCallback):
        def __init__(self, error):
            dc.IColliderCallback.__init__(self)
            self.error, self.calls = error, 0

        def Callback(self, me, other):
            self.calls += 1
            if self.error:
                raise self.error

    def scene():
        spheres = [sphere((i * 100, 0, 0), 1.0, (1.0, 0.0, 0.0)) for i in range(3)]
        walls = [box((i * 100 + 0.5, -5, -5), (i * 100 + 3, 5, 5)) for i in range(3)]
        calls = [Raising(KeyError("first")), Raising(None), Raising(ValueError("third"))]
        for s, c in zip(spheres, calls):
            s.callback = c
        return spheres, seq(*spheres, *walls), calls

    spheres, colliders, calls = scene()
    with pytest.raises(KeyError, match="first"):
        SYSTEM.HandleCollisions(colliders, None)
    assert [c.calls for c in calls] == [1, 1, 1]
    assert [s.velocity.x for s in spheres] == [0.0, 0.0, 0.0]  # a clean pass gives the same
    assert reported == [ValueError]
    # One collider's own step resolves its contact too.
    spheres, colliders, calls = scene()
    with pytest.raises(KeyError, match="first"):
        spheres[0].HandleCollisions(colliders, None)
    assert [c.calls for c in calls] == [1, 0, 0] and spheres[0].velocity.x == 0.0
    del reported[:]

    class RayRaising(dc.IRayCallback):
        def __init__(self):
            dc.IRayCallback.__init__(self)
            self.hits = 0

        def Callback(self, ray, collider):
            self.hits += 1
            if self.hits in (3, 7):
                raise RuntimeError(self.hits)

    ray = F.Ray()
    ray.position, ray.direction = P(-5, 0, 0), P(1, 0, 0)
    ray.callback = RayRaising()
    with pytest.raises(RuntimeError, match="3"):
        ray.TestIntersections(seq(*[box((i, -1, -1), (i + 0.5, 1, 1)) for i in range(10)]), 1)
    assert ray.callback.hits == 10
    assert reported == [RuntimeError]


def test_script_colliders_touch_nothing():
    class Mine(dc.IBoxCollider):
        type = "box"
        flags = 0
        mass = 0.0

    mine = Mine()
    s = sphere((0, 0, 0), 1.0, (1, 0, 0))
    assert not s.TestIntersection(mine)
    tree = F.Tree()
    assert not tree.Init(seq(mine))
    assert tree.SelectObjectsInBounds(P(-1, -1, -1), P(1, 1, 1)) is None
    assert s.HandleCollisions(seq(mine), tree)
    ray = F.Ray()
    assert not ray.TestIntersection(mine, 1)


def test_tree_and_ray():
    b = box((10.7, -3.2, 0), (20.2, 5.9, 1.5))
    tree = F.Tree()
    assert tree.SelectObjectsInBounds(P(0, 0, 0), P(1, 1, 1)) is None
    assert tree.Init(seq(b, b))
    assert point(tree.min) == (10, -3, 0) and point(tree.max) == (20, 5, 1)
    found = tree.SelectObjectsInBounds(P(12, 0, 0), P(13, 1, 0))
    assert len(found) == 1 and found[0].ident == b.ident
    assert len(tree.elements) == 2
    tree.ident = "rink"
    assert tree.ident == "rink"

    class Hits(dc.IRayCallback):
        def __init__(self):
            dc.IRayCallback.__init__(self)
            self.hits = []

        def Callback(self, ray, collider):
            self.hits.append((ray, collider.type))

    ray = F.Ray()
    ray.position, ray.direction = P(-5, 0, 0.5), P(1, 0, 0)
    assert point(ray.direction) == (1, 0, 0)
    s = sphere((30, 0, 0.5), 1.0)
    assert ray.TestIntersection(b, 1)
    assert ray.TestIntersection(s, 0) and not ray.TestIntersection(s, 1)
    h = Hits()
    ray.callback = h
    ray.TestIntersections(seq(b, s, box((0, 50, 0), (1, 51, 1))), 0)
    assert [t for _, t in h.hits] == ["box", "sphere"]
    assert all(isinstance(r, dc.IRay) for r, _ in h.hits)


def test_players_meet_the_rink():
    player = F.Cylinder()
    player.center, player.radius, player.height = P(50, 0.5, 0), 1.0, 10.0
    player.velocity = P(0, -2, 0)
    boards = F.Boards()
    boards.min, boards.max = P(0, -10, -5), P(100, 0, 5)
    boards.orientation = dc.BoardsOrientation_PY.BD_ORIENT_N
    tree = F.Tree()
    assert tree.Init(seq(boards))
    assert SYSTEM.HandleCollisions(seq(player), tree)
    assert player.tagData == dc.CollisionSignals.CS_DIRECT_COLLISION
    v = player.velocity
    assert abs(v.x) < 1e-5 and abs(v.y - 0.2) < 1e-5
    player.tagData = 0
    assert player.tagData == 0


def test_script_results_of_any_nonzero_int_are_true():
    class Mine(dc.ISphereCollider):
        def TestIntersection(self, other):
            return 2

        def HandleCollisions(self, others, tree):
            return -1

    class MyRay(dc.IRay):
        def TestIntersection(self, collider, exact):
            return 256

    mine = Mine()
    other = sphere((0, 0, 0), 1.0)
    assert dc.ICollider.TestIntersection(mine, other) == 1
    assert dc.ICollider.HandleCollisions(mine, seq(other), None) == 1
    assert dc.IRay.TestIntersection(MyRay(), other, 0) == 1


# Cases checked against the values the rules give by hand: a goal of no depth
# scores from its open side, a quadtree query gathers only the leaves its area
# reaches (the small boxes fall away from the corner two levels down), and a
# rink corner of radius 0 (no wall) leaves the player where it is.
def _goal_case(orientation, start, move):
    goal = F.Goal()
    goal.min, goal.max = P(-5, 10, -5), P(5, 10, 5)
    goal.orientation = orientation
    player = F.Cylinder()
    player.center, player.radius, player.height = P(start[0], start[1], 0), 1.0, 10.0
    player.velocity = P(move[0], move[1], 0)
    tree = F.Tree()
    assert tree.Init(seq(goal))
    assert SYSTEM.HandleCollisions(seq(player), tree)
    return goal.tagData, point(player.center), point(player.velocity)


def _cluster_query():
    big = box((0, 0, 0), (100, 100, 1))
    big.ident = "big"
    small = [box((49, 49, 0), (51, 51, 1)) for _ in range(5)]
    for i, b in enumerate(small):
        b.ident = "small%d" % i
    tree = F.Tree()
    assert tree.Init(seq(big, *small))
    return [c.ident for c in tree.SelectObjectsInBounds(P(1, 1, 0), P(2, 2, 0))]


def _zero_corner():
    corner = F.RinkCorner()
    corner.center, corner.radius, corner.height = P(0, 0, 0), 0.0, 10.0
    player = F.Cylinder()
    player.center, player.radius, player.height = P(-1, -1, 0), 1.0, 10.0
    player.velocity = P(-1, -1, 0)
    tree = F.Tree()
    assert tree.Init(seq(corner))
    assert SYSTEM.HandleCollisions(seq(player), tree)
    v = point(player.velocity)
    return point(player.center), all(x == x and abs(x) < 1e30 for x in v)


GOAL = dc.GoalOrientation_PY
SCORED = dc.CollisionSignals.CS_GOAL_SCORED


@pytest.mark.parametrize("case, expected", [
    (lambda: _goal_case(GOAL.GL_ORIENT_S, (0, 10.5), (0, -2)), (SCORED, (0, 10.5, 0), (0, 0, 0))),
    (lambda: _goal_case(GOAL.GL_ORIENT_N, (0, 9.5), (0, 2)), (SCORED, (0, 9.5, 0), (0, 0, 0))),
    (_cluster_query, ["big"]),
    (_zero_corner, ((-1, -1, 0), True)),
], ids=["zero_depth_south_goal", "zero_depth_north_goal", "quadtree_cluster_corner", "zero_radius_corner"])
def test_collision_cases(case, expected):
    assert case() == expected
