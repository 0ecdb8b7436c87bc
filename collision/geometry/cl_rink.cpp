// The extended cylinder of the players against the rink pieces: boards,
// goals and rounded corners, with the collision signals.
#include <algorithm>
#include <cmath>

#include "cl_object.h"
#include "cl_util.h"

namespace tl_collision_library {

// Gives the angle from a to b in degrees, in [0, 360), with y negated: b along +x gives 0, along
// +y gives 270, and along -y gives 90. Callers turn a heading h back into a direction as (cos h,
// -sin h).
double HeadingDegrees(double ax, double ay, double bx, double by) {
  return std::fmod(360.0 - std::atan2(by - ay, bx - ax) * 180.0 / 3.141592653589793, 360.0);
}

// Rink pieces are split by specialType, and an unknown special type reports no intersection. Every
// other shape kind goes to the plain cylinder test.
bool CCollisionCylinderExt::Intersects(ICollisionObject& o, CLDistance3D& d) {
  if (o.shapeKind == SHAPE_RINK_PIECE) {
    switch (o.specialType) {
      case SPECIAL_RINK_CORNER: return Intersects(static_cast<CCollisionRinkCorner&>(o), d);
      case SPECIAL_BOARDS: return Intersects(static_cast<CCollisionBoards&>(o), d);
      case SPECIAL_GOAL: return Intersects(static_cast<CCollisionGoal&>(o), d);
      default: return false;
    }
  }
  return CCollisionCylinder::Intersects(o, d);
}

bool CCollisionCylinderExt::IsApproaching(ICollisionObject& o, CLDistance3D& d) {
  if (o.shapeKind == SHAPE_RINK_PIECE) {
    switch (o.specialType) {
      case SPECIAL_RINK_CORNER: return IsApproaching(static_cast<CCollisionRinkCorner&>(o), d);
      case SPECIAL_BOARDS: return IsApproaching(static_cast<CCollisionBoards&>(o), d);
      case SPECIAL_GOAL: return IsApproaching(static_cast<CCollisionGoal&>(o), d);
      default: return false;
    }
  }
  return CCollisionCylinder::IsApproaching(o, d);
}

// Boxes and cylinders go to this class's own responses, not the base ones; rink pieces split by
// specialType as in Intersects.
bool CCollisionCylinderExt::Respond(ICollisionObject& o, CLDistance3D& d, float& time) {
  switch (o.shapeKind) {
    case SHAPE_BOX: return Respond(static_cast<CCollisionBox&>(o), d, time);
    case SHAPE_CYLINDER: return Respond(static_cast<CCollisionCylinder&>(o), d, time);
    case SHAPE_RINK_PIECE:
      switch (o.specialType) {
        case SPECIAL_RINK_CORNER: return Respond(static_cast<CCollisionRinkCorner&>(o), d, time);
        case SPECIAL_BOARDS: return Respond(static_cast<CCollisionBoards&>(o), d, time);
        case SPECIAL_GOAL: return Respond(static_cast<CCollisionGoal&>(o), d, time);
        default: return false;
      }
    default: return CCollisionCylinder::Respond(o, d, time);
  }
}

// Returns true at once for boxes, cylinders and the three rink pieces, leaving time and this
// object unchanged. Any other rink special type gives false.
bool CCollisionCylinderExt::RewindToContact(ICollisionObject& o, CLDistance3D& d, float& time) {
  switch (o.shapeKind) {
    case SHAPE_BOX:
    case SHAPE_CYLINDER: return true;
    case SHAPE_RINK_PIECE:
      return o.specialType == SPECIAL_RINK_CORNER || o.specialType == SPECIAL_BOARDS || o.specialType == SPECIAL_GOAL;
    default: return CCollisionCylinder::RewindToContact(o, d, time);
  }
}

// Goals and boards are both checked with the plain cylinder-against-box test.
bool CCollisionCylinderExt::Intersects(CCollisionGoal& o, CLDistance3D& d) {
  return CCollisionCylinder::Intersects(static_cast<CCollisionBox&>(o), d);
}
bool CCollisionCylinderExt::Intersects(CCollisionBoards& o, CLDistance3D& d) {
  return CCollisionCylinder::Intersects(static_cast<CCollisionBox&>(o), d);
}

// When the current position misses, the sweep from the previous centre (center minus velocity) is
// tried. Example: radius 1 and velocity (3, 4, 0) put the middle 1.5 and 2 behind the centre with
// a reach of 2 + 5 = 7, which is compared with 7 plus the corner radius; d is overwritten.
bool CCollisionCylinderExt::Intersects(CCollisionRinkCorner& o, CLDistance3D& d) {
  if (CCollisionCylinder::Intersects(static_cast<CCollisionCylinder&>(o), d)) return true;
  // The whole step: a cylinder over the middle of the step, wide enough to
  // cover where this one was and is, of this one's height.
  CLPoint3D mid(F((double(center.x) + (double(center.x) - velocity.x)) / 2.0),
                F((double(center.y) + (double(center.y) - velocity.y)) / 2.0),
                F((double(center.z) + (double(center.z) - velocity.z)) / 2.0));
  float wide = F(2.0 * radius + velocity.HorizontalLength());
  d = OffsetToHeightRange(mid, o.center, o.height / 2.0);
  return d.HorizontalLength() < F(double(wide) + o.radius) && std::fabs(d.z) < height / 2.0;
}

// Any nonzero velocity counts as approaching a goal, whatever its direction.
bool CCollisionCylinderExt::IsApproaching(CCollisionGoal&, CLDistance3D&) { return velocity.Length() != 0.0f; }

// Each orientation accepts only travel toward the side Respond pushes the cylinder away from.
// Orientation 0 keeps it above o.max.y, so only negative y velocity approaches.
bool CCollisionCylinderExt::IsApproaching(CCollisionBoards& o, CLDistance3D&) {
  if (velocity.Length() == 0.0f) return false;
  switch (o.orientation) {
    case 0: return velocity.y < 0.0f;
    case 1: return velocity.x > 0.0f;
    case 2: return velocity.y > 0.0f;
    case 3: return velocity.x < 0.0f;
    default: return false;
  }
}

bool CCollisionCylinderExt::IsApproaching(CCollisionRinkCorner& o, CLDistance3D&) {
  const CLPoint3D& c = center;
  const CLPoint3D& q = o.center;
  bool inside;
  // Only a centre inside the quadrant that the orientation selects around the corner centre
  // counts; orientation 0 means at or below the corner centre in both x and y.
  switch (o.orientation) {
    case 0: inside = c.x <= q.x && c.y <= q.y; break;
    case 1: inside = c.x >= q.x && c.y <= q.y; break;
    case 2: inside = c.x >= q.x && c.y >= q.y; break;
    case 3: inside = c.x <= q.x && c.y >= q.y; break;
    default: inside = false; break;
  }
  if (!inside) return false;
  // w points from this centre to the corner centre. A non-positive cosine between w and velocity
  // means moving away from it, out toward the arc. Example: corner (10, 10), centre (5, 5) and
  // velocity (-1, 0) give a dot product of -5, so the result is true.
  double wx = double(q.x) - c.x, wy = double(q.y) - c.y;
  float vl = velocity.Length();
  if (vl == 0.0f) return false;
  double wl = std::sqrt(wx * wx + wy * wy);
  if (wl == 0.0) return true;
  return (wx * velocity.x + wy * velocity.y) / (double(vl) * wl) <= 0.0;
}

bool CCollisionCylinderExt::Respond(CCollisionCylinder& o, CLDistance3D&, float&) {
  double ex = double(center.x) - o.center.x, ey = double(center.y) - o.center.y;
  // k is the horizontal overlap of the two circles; zero, negative or NaN overlap gives false.
  double k = double(F(double(o.radius) + radius)) - std::sqrt(ex * ex + ey * ey);
  if (!(k > 0.0)) return false;
  // Only this centre moves, by k straight away from o, and velocity is kept. Example: this at (0,
  // 0), o at (3, 0), both radius 2: k = 1, the heading is 0, and the centre moves to (-1, 0).
  float a = F(HeadingDegrees(center.x, center.y, o.center.x, o.center.y) * DEG_TO_RAD);
  center.x = F(center.x - std::cos(a) * k);
  center.y = F(center.y + std::sin(a) * k);
  return true;
}

bool CCollisionCylinderExt::RespondBoxOrGoal(CCollisionBox& b, CCollisionGoal* goal) {
  // The signal is cleared first, so it reads CS_GOAL_SCORED only when this call scores.
  if (goal) goal->signal = CS_NO_SIGNAL;
  CLDistance3D d = center - b.GetPosition(center);
  // The previous centre clamped into the box shows which face was crossed. x faces are checked
  // first, so an entry over an edge is pushed out along x. A previous centre strictly inside the
  // box moves nothing.
  CLPoint3D p = center - velocity;
  CLPoint3D q = p;
  q.x = p.x < b.min.x ? b.min.x : (p.x > b.max.x ? b.max.x : p.x);
  q.y = p.y < b.min.y ? b.min.y : (p.y > b.max.y ? b.max.y : p.y);
  if (q.x == b.min.x) {
    center.x = F(center.x - (double(d.x) + radius));
    velocity.x = 0.0f;
  } else if (q.x == b.max.x) {
    center.x = F(center.x + (double(radius) - d.x));
    velocity.x = 0.0f;
  } else if (q.y == b.min.y || q.y == b.max.y) {
    bool low = q.y == b.min.y;
    // The mouth is looked for on both faces: a goal of no depth has its
    // south mouth on the low face as well.
    bool mouth = goal && ((low && goal->orientation == 0) || (q.y == b.max.y && goal->orientation == 1));
    // A score needs the whole cylinder width strictly between the box's x limits. The centre stays
    // where it is; only the velocity is zeroed.
    if (mouth && double(center.x) - radius > b.min.x && double(center.x) + radius < b.max.x) {
      goal->signal = CS_GOAL_SCORED;
      velocity.x = velocity.y = 0.0f;
      return true;
    }
    if (low) center.y = F(center.y - (double(d.y) + radius));
    else center.y = F(center.y + (double(radius) - d.y));
    velocity.y = 0.0f;
  }
  return true;
}

bool CCollisionCylinderExt::Respond(CCollisionBox& o, CLDistance3D& d, float&) {
  bool r = RespondBoxOrGoal(o, nullptr);
  // d is recomputed after the push, so callers get the separation at the new centre.
  d = center - o.GetPosition(center);
  return r;
}
bool CCollisionCylinderExt::Respond(CCollisionGoal& o, CLDistance3D& d, float&) {
  bool r = RespondBoxOrGoal(o, &o);
  d = center - o.GetPosition(center);
  return r;
}

bool CCollisionCylinderExt::Respond(CCollisionBoards& o, CLDistance3D&, float&) {
  // Puts the cylinder flush on the board face and leaves velocity unchanged. Orientation 0 puts
  // its low y edge on o.max.y, 1 its high x edge on o.min.x, 2 its high y edge on o.min.y, and 3
  // its low x edge on o.max.x. Example: orientation 0, max.y 0, centre y 0.5 and radius 1 give
  // centre y 1.
  switch (o.orientation) {
    case 0: center.y = F(center.y + (o.max.y - F(double(center.y) - radius))); break;
    case 1: center.x = F(center.x + (o.min.x - F(double(center.x) + radius))); break;
    case 2: center.y = F(center.y + (o.min.y - F(double(center.y) + radius))); break;
    case 3: center.x = F(center.x + (o.max.x - F(double(center.x) - radius))); break;
    default: break;
  }
  return true;
}

bool CCollisionCylinderExt::Respond(CCollisionRinkCorner& o, CLDistance3D&, float&) {
  double ex = double(center.x) - o.center.x, ey = double(center.y) - o.center.y;
  double el = std::sqrt(ex * ex + ey * ey);
  // There is penetration k only when the far edge of this circle reaches past o.radius.
  if (!(el + radius > o.radius)) return false;
  double k = el + radius - o.radius;
  // A corner of radius 0 has no wall to slide along: nothing moves.
  if (o.radius == 0.0f) return true;
  float f = F(1.0 / o.radius);
  // The push scales with k / o.radius and with each offset plus radius, and the orientation sets
  // both signs. Example: offset (-4, -3), radius 1 and corner radius 5 give k = 1 and a push of
  // (0.6, 0.4), added for orientation 0.
  double ax = std::fabs(ex + radius) * f * k;
  double ay = std::fabs(ey + radius) * f * k;
  switch (o.orientation) {
    case 0: center.x = F(center.x + ax); center.y = F(center.y + ay); break;
    case 1: center.x = F(center.x - ax); center.y = F(center.y + ay); break;
    case 2: center.x = F(center.x - ax); center.y = F(center.y - ay); break;
    case 3: center.x = F(center.x + ax); center.y = F(center.y - ay); break;
    default: break;
  }
  return true;
}

void CCollisionCylinderExt::ResolveContacts(ContactList& contacts, float& time, bool advance) {
  // Two or more contacts stop horizontal motion outright; the z velocity is kept.
  if (contacts.size() > 1) {
    velocity.x = velocity.y = 0.0f;
    return;
  }
  if (velocity.Length() == 0.0f) return;
  // Only the velocity turns: neither the time nor the center is touched.
  for (ICollisionObject* c : contacts) {
    CLDistance3D d;
    // d is recomputed for every contact, even those the next check skips.
    Intersects(*c, d);
    if (c->shapeKind != SHAPE_RINK_PIECE) continue;
    if (c->specialType == SPECIAL_BOARDS) ResolveContact(static_cast<CCollisionBoards&>(*c), time, d, advance);
    else if (c->specialType == SPECIAL_RINK_CORNER)
      ResolveContact(static_cast<CCollisionRinkCorner&>(*c), time, d, advance);
  }
}

void CCollisionCylinderExt::ResolveContact(CCollisionBoards& o, float&, CLDistance3D&, bool) {
  // g is the heading along the board and m the heading reflected off it; the gap e between the
  // travel heading and g picks one of them.
  double H = HeadingDegrees(0.0, 0.0, velocity.x, velocity.y);
  double s = std::sqrt(double(velocity.y) * velocity.y + double(velocity.x) * velocity.x);
  double g, m;
  switch (o.orientation) {
    case 0:
      g = H >= 90.0 ? 180.0 : 0.0;
      m = 90.0 - H + 270.0;
      break;
    case 1:
      if (0.0 <= H && H < 180.0) {
        g = 90.0;
        m = 180.0 - H;
      } else {
        g = 270.0;
        m = 360.0 - H + 180.0;
      }
      break;
    case 2:
      g = H >= 270.0 ? 360.0 : 180.0;
      m = 270.0 - H + 90.0;
      break;
    case 3:
      g = H >= 180.0 ? 270.0 : 90.0;
      m = 180.0 - H;
      break;
    default:
      g = 0.0;
      m = 0.0;
      break;
  }
  m = std::fmod(m, 360.0);
  double e = std::fabs(std::fabs(H) - std::fabs(g));
  double heading = g;
  // More than 30 degrees off the board is a direct hit: the reflected heading is used and speed
  // drops by a share that grows with e, capped at the whole speed. Example, orientation 0:
  // velocity (1, -0.1) has H near 5.7 and slides at heading 0 at full speed; (1, -1) has H 45 and
  // leaves at 315, up and right, slowed.
  if (e > 30.0) {
    signal = CS_DIRECT_COLLISION;
    heading = m;
    s = s - s * std::min(e * double(0.011111111f) * double(0.9f), 1.0);
  }
  velocity.x = F(std::cos(heading * DEG_TO_RAD) * s);
  velocity.y = F(-(s * std::sin(heading * DEG_TO_RAD)));
}

void CCollisionCylinderExt::ResolveContact(CCollisionRinkCorner& o, float&, CLDistance3D&, bool) {
  double s = std::sqrt(double(velocity.y) * velocity.y + double(velocity.x) * velocity.x);
  // p is the front point of this circle along the velocity. A1 is the travel heading and A2 is the
  // heading of p seen from the corner centre.
  CLVector3D n = velocity.Normalised();
  CLPoint3D p = center + n * radius;
  double A1 = HeadingDegrees(center.x, center.y, p.x, p.y);
  double A2 = HeadingDegrees(o.center.x, o.center.y, p.x, p.y);
  double delta = std::fabs(std::fabs(A2) - std::fabs(A1));
  double P = HeadingDegrees(0.0, 0.0, double(p.x) - o.center.x, double(p.y) - o.center.y);
  // Travel within 30 degrees of straight out is a direct hit. The speed keeps only 1 - Q of
  // itself, where Q runs from 0.75 up to 1 as delta shrinks, and heading P - 180 points back
  // toward the corner centre.
  if (delta < 30.0) {
    signal = CS_DIRECT_COLLISION;
    double Q = std::min((30.0 - delta) * 0.033333335f * 0.14f + 0.75, 1.0);
    double speed = s - Q * s;
    double a = (P - 180.0) * DEG_TO_RAD;
    velocity = CLVector3D(F(speed * std::cos(a)), F(-(speed * std::sin(a))), 0.0f);
    return;
  }
  // Otherwise the speed is kept and the heading turns a quarter turn from P, along the arc. A1
  // gains 360 first when the headings differ by 180 or more.
  if (delta >= 180.0) A1 += 360.0;
  double S;
  if (o.orientation == 1) S = (A1 > A2 && A1 < 180.0) ? P + 90.0 : P - 90.0;
  else S = A1 < A2 ? P - 90.0 : P + 90.0;
  velocity.x = F(std::cos(S * DEG_TO_RAD) * s);
  velocity.y = F(-(std::sin(S * DEG_TO_RAD) * s));
}

}  // namespace tl_collision_library
