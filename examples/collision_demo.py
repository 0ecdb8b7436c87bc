"""A small rink: boards on four sides, a goal, a player skating into the
boards and a puck sliding into a crate, stepped by the collision system with
a script callback that hears each collision.

    drel-run examples/collision_demo.py
"""
import sys

import drelscene as ds
import drelcollisionlib as dc

P = ds.Point
system = dc.CollisionSystem()
make = system.factory
Signals = dc.CollisionSignals


def boards(lo, hi, orientation, name):
    b = make.Boards()
    b.min, b.max, b.orientation, b.ident = P(*lo), P(*hi), orientation, name
    return b


class Referee(dc.IColliderCallback):
    """Hears every collision of the colliders it is given to."""

    def __init__(self):
        dc.IColliderCallback.__init__(self)
        self.heard = []

    def Callback(self, collider, other):
        self.heard.append((collider.ident, other.ident))
        print("collision: %s hit %s" % (collider.ident, other.ident))


O = dc.BoardsOrientation_PY
static = make.Sequence()
for piece in (boards((0, -10, 0), (200, 0, 10), O.BD_ORIENT_N, "north boards"),
              boards((0, 100, 0), (200, 110, 10), O.BD_ORIENT_S, "south boards"),
              boards((-10, 0, 0), (0, 100, 10), O.BD_ORIENT_W, "west boards"),
              boards((200, 0, 0), (210, 100, 10), O.BD_ORIENT_E, "east boards")):
    static += piece
goal = make.Goal()
goal.min, goal.max, goal.ident = P(90, 90, 0), P(110, 100, 10), "goal"
goal.orientation = dc.GoalOrientation_PY.GL_ORIENT_N
static += goal
crate = make.Box()
crate.min, crate.max, crate.ident = P(150, 40, 0), P(160, 60, 10), "crate"
static += crate

rink = make.Tree()
rink.ident = "rink"
if not rink.Init(static):
    sys.exit("the rink would not build")

referee = Referee()
player = make.Cylinder()
player.center, player.radius, player.height = P(50, 5, 5), 2.0, 10.0
player.velocity = P(0, -4, 0)  # skating north into the boards
player.ident, player.callback = "player", referee
puck = make.Sphere()
puck.center, puck.radius = P(140, 50, 5), 1.0
puck.velocity = P(5, 1, 0)  # sliding east into the crate
puck.ident, puck.callback = "puck", referee
moving = make.Sequence()
moving += player
moving += puck

for step in range(5):
    system.HandleCollisions(moving, rink)
    for c in (player, puck):
        c.center = P(c.center.x + c.velocity.x, c.center.y + c.velocity.y, c.center.z + c.velocity.z)

print("player at (%.1f, %.1f) moving (%.2f, %.2f), signal %d"
      % (player.center.x, player.center.y, player.velocity.x, player.velocity.y, player.tagData))
print("puck at (%.1f, %.1f) moving (%.2f, %.2f)"
      % (puck.center.x, puck.center.y, puck.velocity.x, puck.velocity.y))

ray = make.Ray()
ray.position, ray.direction = P(100, 50, 5), P(1, 0, 0)
print("a ray east from the centre meets the crate:", bool(ray.TestIntersection(crate, 1)))

if ("player", "north boards") not in referee.heard or ("puck", "crate") not in referee.heard:
    sys.exit("expected collisions were not heard: %r" % referee.heard)
if player.tagData != Signals.CS_DIRECT_COLLISION or player.velocity.y <= 0:
    sys.exit("the player did not bounce off the boards")
if puck.velocity.x > 1e-4 or puck.center.x + puck.radius > 150.001:
    sys.exit("the puck went through the crate")
print("collision demo done")
