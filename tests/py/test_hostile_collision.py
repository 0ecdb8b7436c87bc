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
