"""Hostile scripts against drelcollisionlib: callbacks that edit, drop or
walk again what the collision pass or a ray test is walking, and script
colliders whose results change under native code. Each case runs in a
process of its own."""
import os

import pytest

from hostile_kit import run_case

HERE = os.path.dirname(os.path.abspath(__file__))

# The cases run in this folder, with the helpers of the module's own tests.
PRELUDE = """
import sys
import drelcollisionlib as dc
from test_collision import F, P, SYSTEM, box, seq, sphere
case = sys.argv[1]
"""


def run(code, case):
    run_case(code, case, cwd=HERE)


# A ray tested against a script collider whose bounding box is a script
# box: reading its `max` reads its `min` again through the native face, and
# that read gives another corner. The ray test keeps the first one.
RAY_BOX = PRELUDE + """
reads = []
class Box(dc.IBoxCollider):
    @property
    def min(self):
        reads.append(1)
        return P(0, 0, 0) if len(reads) == 1 else P(50, 50, 50)
    @property
    def max(self):
        dc.IBoxCollider.min.__get__(self)
        return P(10, 10, 10)
class Shape(dc.ICollider):
    def BoundingBox(self):
        return Box()
ray = F.Ray()
ray.position, ray.direction = P(-5, 5, 5), P(1, 0, 0)
assert ray.TestIntersection(Shape(), 0)
"""


def test_ray_keeps_a_script_boxs_corner_read_again_meanwhile():
    run(RAY_BOX, "-")


# A sphere runs into a row of walls; on its first contact its callback does
# the case's edit. The pass goes on over what it still holds, and every
# collider the script let go of dies.
PASS = PRELUDE + """
walls = [box((0.5 + i * 0.01, -5, -5), (3, 5, 5)) for i in range(40)]
mover = sphere((0, 0, 0), 1.0, (1.0, 0.0, 0.0))
colliders = seq(mover, *walls)
tree = F.Tree()
assert tree.Init(seq(*walls[:10]))
if case == "script_tree":
    class Tree(dc.IColliderTree):
        # Hands out the walls it asks for and empties the pass's sequence.
        def SelectObjectsInBounds(self, lo, hi):
            near = seq(*walls[:5])
            colliders[1:] = F.Sequence()
            del walls[:]
            return near
    tree = Tree()
calls = []
class Edit(dc.IColliderCallback):
    def Callback(self, me, other):
        calls.append(1)
        if len(calls) > 1:
            return
        if case == "clear_and_drop":
            colliders[0:] = F.Sequence()
            del walls[:]
        elif case == "grow":
            for _ in range(100):
                colliders.__iadd__(box((0.5, -5, -5), (3, 5, 5)))
        elif case == "again":
            assert SYSTEM.HandleCollisions(colliders, tree)
        elif case == "tree":
            assert tree.Init(seq(*walls[20:]))
            del walls[:]
        elif case == "self":
            me.callback = None
            colliders[0:1] = F.Sequence()
mover.callback = Edit()
del mover
assert SYSTEM.HandleCollisions(colliders, tree)
assert calls
"""


@pytest.mark.parametrize("case", ["clear_and_drop", "grow", "again", "tree", "self", "script_tree"])
def test_collision_pass_edited_from_its_callback(case):
    run(PASS, case)


# A ray over a sequence whose callback clears it and drops the colliders.
RAY_PASS = PRELUDE + """
colliders = seq(*[box((i, -1, -1), (i + 0.5, 1, 1)) for i in range(20)])
ray = F.Ray()
ray.position, ray.direction = P(-5, 0, 0), P(1, 0, 0)
hits = []
class Edit(dc.IRayCallback):
    def Callback(self, r, c):
        hits.append(c)
        colliders[0:] = F.Sequence()
        r.callback = None
ray.callback = Edit()
ray.TestIntersections(colliders, 1)
assert len(hits) == 1
"""


def test_ray_pass_edited_from_its_callback():
    run(RAY_PASS, "-")


# Passes and ray tests on two threads, whose callbacks let the other thread
# run. "rounds": callbacks that sleep and move a wall, 30 rounds on each
# thread. "interleaved": the pass on A begins, the pass on B begins, A's
# ends, then B's (not the reverse order of their beginnings); B's callback
# moves a wall of A's sequence into A's way meanwhile, and A meets it.
THREADS = PRELUDE + """
import threading, time
CF = dc.CollisionFlags
failed = []

def thread(body):
    def run():
        try:
            body()
        except BaseException as e:
            failed.append(repr(e))
    t = threading.Thread(target=run)
    t.start()
    return t

class Call(dc.IColliderCallback):
    def __init__(self, act):
        dc.IColliderCallback.__init__(self)
        self.act, self.met = act, []
    def Callback(self, me, other):
        self.met.append(other.ident)
        self.act(other)

class RayCall(dc.IRayCallback):
    def __init__(self):
        dc.IRayCallback.__init__(self)
        self.hits = 0
    def Callback(self, r, c):
        self.hits += 1
        time.sleep(0.001)

if case == "rounds":
    def rounds(x):
        for _ in range(30):
            wall = box((x + 0.5, -5, -5), (x + 3, 5, 5))
            wall.ident = "wall"
            def act(other):
                time.sleep(0.001)
                wall.min = P(x + 0.5, -5, -5)
            s = sphere((x, 0, 0), 1.0, (1.0, 0.0, 0.0))
            s.callback = Call(act)
            assert SYSTEM.HandleCollisions(seq(s, wall), None)
            assert s.callback.met == ["wall"] and s.velocity.x == 0.0, (s.callback.met, s.velocity.x)
            ray = F.Ray()
            ray.position, ray.direction = P(x - 5, 0, 0), P(1, 0, 0)
            ray.callback = RayCall()
            ray.TestIntersections(seq(*[box((x + i, -1, -1), (x + i + 0.5, 1, 1)) for i in range(5)]), 1)
            assert ray.callback.hits == 5
    threads = [thread(lambda: rounds(0)), thread(lambda: rounds(1000))]
else:
    a_in, b_in, a_done = threading.Event(), threading.Event(), threading.Event()
    signal = box((0.5, -5, -5), (3, 5, 5))
    signal.ident, signal.flags = "signal", CF.CF_SIGNAL_ONLY
    moved = box((100, -5, -5), (103, 5, 5))
    moved.ident = "moved"
    def a_act(other):
        if other.ident == "signal":
            a_in.set()
            assert b_in.wait(30)
    mover = sphere((0, 0, 0), 1.0, (1.0, 0.0, 0.0))
    mover.callback = Call(a_act)
    def on_a():
        assert SYSTEM.HandleCollisions(seq(mover, signal, moved), None)
        a_done.set()
    def b_act(other):
        moved.min, moved.max = P(0.5, -5, -5), P(3, 5, 5)
        b_in.set()
        assert a_done.wait(30)
    other = sphere((500, 0, 0), 1.0, (1.0, 0.0, 0.0))
    other.callback = Call(b_act)
    wall = box((500.5, -5, -5), (503, 5, 5))
    wall.ident = "wall"
    def on_b():
        assert a_in.wait(30)
        assert SYSTEM.HandleCollisions(seq(other, wall), None)
    threads = [thread(on_a), thread(on_b)]
for t in threads:
    t.join()
assert not failed, failed
if case == "interleaved":
    assert mover.callback.met == ["signal", "moved"], mover.callback.met
    assert mover.velocity.x == 0.0 and other.velocity.x == 0.0
    assert other.callback.met == ["wall"]
"""


@pytest.mark.parametrize("case", ["rounds", "interleaved"])
def test_passes_on_two_threads(case):
    run(THREADS, case)
