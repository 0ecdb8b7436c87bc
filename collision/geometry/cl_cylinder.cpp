// The upright cylinder: straight movement, stepping up onto boxes, and the
// circular movement around other cylinders.
#include <algorithm>
#include <cmath>

#include "cl_object.h"
#include "cl_util.h"

namespace tl_collision_library {

namespace {
// Used only to turn the arc covered around a partner cylinder into an angle in ResolveContact.
constexpr double kPi = 3.14159265358979;
}

// Overlap needs the horizontal offset below the sum of both radii and the vertical offset under
// this cylinder's own half height. The partner's half height only shapes d. Example: radii 10 and
// 15 with a horizontal offset of 20 overlap, since 20 < 25.
bool CCollisionCylinder::Intersects(CCollisionCylinder& o, CLDistance3D& d) {
  d = OffsetToHeightRange(center, o.center, o.height / 2.0);
  return d.HorizontalLength() < F(double(radius) + o.radius) && std::fabs(d.z) < height / 2.0;
}

// d runs from the box's nearest point to the centre, because GetPosition clamps the centre into
// the box. A centre inside the box therefore gives a zero offset and overlaps for any positive
// radius.
bool CCollisionCylinder::Intersects(CCollisionBox& o, CLDistance3D& d) {
  d = center - o.GetPosition(center);
  return d.HorizontalLength() < radius && std::fabs(d.z) < height / 2.0;
}

bool CCollisionCylinder::Intersects(CCollisionSphere& o, CLDistance3D& d) {
  d = OffsetToHeightRange(center, o.center, o.radius);
  return d.HorizontalLength() < F(double(radius) + o.radius) && std::fabs(d.z) < height / 2.0;
}

// A cylinder moving straight up or down is put outside the partner and reported as not approaching
// when its vertical penetration time is zero or above 1. Otherwise, a vertical offset whose sign
// opposes the vertical velocity counts as approaching. Failing that, the horizontal direction to
// the partner's axis decides.
bool CCollisionCylinder::IsApproaching(CCollisionCylinder& o, CLDistance3D& d) {
  float p = GetPenetration(o, d, 2);
  if ((p > 1.0f || p == 0.0f) && velocity.HorizontalLength() == 0.0f && velocity.z != 0.0f) {
    PlaceOutside(o, d);
    return false;
  }
  if ((d.z > 0.0f && velocity.z <= 0.0f) || (d.z < 0.0f && velocity.z >= 0.0f)) return true;
  // Only the sign of the cosine between the velocity and the horizontal vector to the partner's
  // axis matters, so dividing by the full 3D speed gives the same result. Coincident axes count as
  // approaching; a standing cylinder counts as not approaching.
  double wx = double(o.center.x) - center.x, wy = double(o.center.y) - center.y;
  float vl = velocity.Length();
  if (vl == 0.0f) return false;
  double wl = std::sqrt(wx * wx + wy * wy);
  if (wl == 0.0) return true;
  return (wx * velocity.x + wy * velocity.y) / (double(vl) * wl) > 0.0;
}

// A standing cylinder is only moved outside. In circular mode, meeting a cylinder other than the
// orbit partner first tries to keep the orbit. When CircularRespond finds no point, the mode drops
// to straight and PushOut backs the centre along its velocity.
bool CCollisionCylinder::Respond(CCollisionCylinder& o, CLDistance3D& d, float& time) {
  if (velocity.Length() == 0.0f) {
    PlaceOutside(o, d);
    return true;
  }
  if (movementMode == MOVEMENT_CIRCULAR && &o != orbitPartner && CircularRespond(o, d, time)) return true;
  movementMode = MOVEMENT_STRAIGHT;
  return PushOut(o, d, time, center);
}

bool CCollisionCylinder::Respond(CCollisionBox& o, CLDistance3D& d, float& time) {
  // step is how far the centre must rise for the half height to sit on the box's nearest point.
  // Any step of at most 50, zero or negative included, is taken by lifting the centre alone.
  // Example: height 100 and d.z 20 give a step of 30.
  double step = height / 2.0 - d.z;
  if (step <= 50.0) {
    center.z = F(center.z + step);
    return true;
  }
  if (movementMode == MOVEMENT_CIRCULAR && CircularRespond(o, d, time)) return true;
  movementMode = MOVEMENT_STRAIGHT;
  return PushOut(o, d, time, center);
}

bool CCollisionCylinder::RewindToContact(CCollisionBox& o, CLDistance3D& d, float& time) {
  // A centre exactly half a height above the box point, with no horizontal offset, already rests
  // on it.
  if (double(d.z) == height / 2.0 && d.HorizontalLength() == 0.0f) return true;
  // These are the coefficients of |d + velocity·m|² − radius² = 0 over x and y, with zero-offset
  // axes skipped. SolveContact therefore works on the time at which the horizontal gap equals the
  // radius.
  double A = 0.0, B = 0.0, C = -double(radius) * radius;
  for (int i = 0; i < 2; ++i) {
    if (d[i] == 0.0f) continue;
    A += double(velocity[i]) * velocity[i];
    B += 2.0 * velocity[i] * d[i];
    C += double(d[i]) * d[i];
  }
  float m, t;
  // Without a horizontal solution, the vertical penetration time alone is used. With one, the
  // vertical time wins when it lies strictly between 0 and m.
  if (!SolveContact(A, B, C, &m)) {
    t = -GetPenetration(o, d, 2);
  } else {
    float up = -GetPenetration(o, d, 2);
    t = (0.0f < up && up < m) ? up : m;
  }
  center = center + velocity * t;
  time = F(double(time) - t);
  Intersects(o, d);
  return true;
}

bool CCollisionCylinder::RewindToContact(CCollisionCylinder& o, CLDistance3D& d, float& time) {
  float t;
  // The contact time comes from the horizontal search at the sum of both radii. It falls back to
  // the vertical penetration time when that search reports none.
  if (!HorizontalContactTime(center, velocity, o.center, F(double(radius) + o.radius), &t))
    t = -GetPenetration(o, d, 2);
  center = center + velocity * t;
  time = F(double(time) - t);
  Intersects(o, d);
  return true;
}

// With more than one contact, only the horizontal velocity is cancelled. The position, the
// vertical velocity and the time stay as they are, and advance is ignored.
void CCollisionCylinder::ResolveContacts(ContactList& contacts, float& time, bool advance) {
  if (contacts.size() > 1) {
    velocity.x = velocity.y = 0.0f;
    return;
  }
  ICollisionObject::ResolveContacts(contacts, time, advance);
}

void CCollisionCylinder::ResolveContact(CCollisionBox& o, float& time, CLDistance3D& d, bool advance) {
  double half = height / 2.0;
  // A cylinder on top of the box or beneath it loses any vertical velocity pointing into the box,
  // but keeps motion away from it.
  if ((half <= d.z && velocity.z < 0.0f) || (-half >= d.z && velocity.z > 0.0f)) velocity.z = 0.0f;
  if (movementMode == MOVEMENT_CIRCULAR) {
    velocity.x = velocity.y = 0.0f;
  } else {
    float q[2];
    // Per horizontal axis, q is the box face on the centre's side, or the centre's own coordinate
    // inside the box's range. Removing the projection toward q makes the cylinder slide along the
    // face. Example: centre x 90 with box min.x 100 gives d.x −10 and q.x 100, so velocity.x is
    // cancelled.
    for (int i = 0; i < 2; ++i) q[i] = d[i] < 0.0f ? o.min[i] : (d[i] > 0.0f ? o.max[i] : center[i]);
    CLVector3D toward(F(double(q[0]) - center.x), F(double(q[1]) - center.y), 0.0f);
    velocity = velocity - velocity.Project(toward);
  }
  if (advance) {
    center = center + velocity * time;
    time = 0.0f;
  }
}

CLBoundingBox CCollisionCylinder::GetBoundingBox() {
  CLBoundingBox b;
  // Vertically the box reaches a full height above and below the centre; horizontally it reaches
  // exactly the radius.
  b.min = CLPoint3D(F(double(center.x) - radius), F(double(center.y) - radius), F(double(center.z) - height));
  b.max = CLPoint3D(F(double(center.x) + radius), F(double(center.y) + radius), F(double(center.z) + height));
  return b;
}

CLBoundingBox CCollisionCylinder::GetSweptBoundingBox() {
  double e = double(velocity.HorizontalLength()) + radius;
  double ez = double(velocity.z) + height;
  CLBoundingBox b;
  b.min = CLPoint3D(F(center.x - e), F(center.y - e), F(center.z - ez));
  b.max = CLPoint3D(F(center.x + e), F(center.y + e), F(center.z + ez));
  return b;
}

namespace {
double VerticalPenetrationDistance(double half, float dz) {
  // Worked example: half 50 and dz 30 give a distance of 20 still to cover to vertical contact.
  return dz > 0.0f ? half - dz : (dz < 0.0f ? -half - dz : 0.0);
}
}  // namespace

// The result is −x / v, the time along the velocity that the axis offset needs to reach contact; a
// zero offset or zero velocity gives 0. Example: radius 10, d.x 4 and velocity.x −3 give x = 6 and
// time 2. PushOut's step of −velocity·2 then brings d.x to 10.
float CCollisionCylinder::GetPenetration(CCollisionBox&, CLDistance3D& d, int i) {
  double x;
  if (i == 2) {
    x = VerticalPenetrationDistance(height / 2.0, d.z);
  } else {
    if (d[i] == 0.0f) return 0.0f;
    x = d[i] > 0.0f ? double(radius) - d[i] : -double(radius) - d[i];
  }
  float v = velocity[i];
  return v == 0.0f ? 0.0f : F(-x / v);
}

// This is the same per-axis time as for a box, but with the sum of both radii as the contact
// distance.
float CCollisionCylinder::GetPenetration(CCollisionCylinder& o, CLDistance3D& d, int i) {
  double x;
  if (i == 2) {
    x = VerticalPenetrationDistance(height / 2.0, d.z);
  } else {
    double s = double(radius) + o.radius;
    x = d[i] > 0.0f ? s - d[i] : (d[i] < 0.0f ? -s - d[i] : 0.0);
  }
  float v = velocity[i];
  return v == 0.0f ? 0.0f : F(-x / v);
}

void CCollisionCylinder::PlaceOutside(ICollisionObject& o, CLDistance3D& d) {
  // The centre is set at exactly the radius from the nearest point of the box's horizontal
  // rectangle, in the direction from that point toward the centre.
  if (o.shapeKind == SHAPE_BOX) {
    auto& b = static_cast<CCollisionBox&>(o);
    float cx = center.x < b.min.x ? b.min.x : (center.x > b.max.x ? b.max.x : center.x);
    float cy = center.y < b.min.y ? b.min.y : (center.y > b.max.y ? b.max.y : center.y);
    CLVector3D off = CLVector3D(F(double(center.x) - cx), F(double(center.y) - cy), 0.0f).Normalised() * radius;
    center.x = F(double(cx) + off.x);
    center.y = F(double(cy) + off.y);
    Intersects(o, d);
  } else if (o.shapeKind == SHAPE_CYLINDER) {
    auto& c = static_cast<CCollisionCylinder&>(o);
    // A zero horizontal offset is replaced by +x so a direction exists. The centre is moved to the
    // sum of radii only while d.z is below the partner's half height. Other shape kinds are left
    // untouched.
    if (d.HorizontalLength() == 0.0f) d.x = 1.0f;
    if (d.z < c.height / 2.0) {
      CLVector3D off = CLVector3D(d.x, d.y, 0.0f).Normalised() * F(double(radius) + c.radius);
      center.x = F(double(c.center.x) + off.x);
      center.y = F(double(c.center.y) + off.y);
    }
    Intersects(o, d);
  }
}

// ---------------------------------------------------------------------------
// Circular movement

int CCollisionCylinder::RevolutionDirection() const {
  // The result is the sign of the cross product of the vector to the orbit centre with the
  // velocity, or 0 when standing or on the orbit centre. Example: orbit centre (0,0), centre
  // (10,0) and velocity (0,5) give k −50, so the result is 1.
  double rx = double(orbitCenter.x) - center.x, ry = double(orbitCenter.y) - center.y;
  if (velocity.HorizontalLength() == 0.0f || (rx == 0.0 && ry == 0.0)) return 0;
  double k = rx * velocity.y - ry * velocity.x;
  return k > 0.0 ? -1 : 1;
}

void CCollisionCylinder::ResolveContact(CCollisionCylinder& o, float& time, CLDistance3D& d, bool) {
  double half = height / 2.0;
  if ((half <= d.z && velocity.z < 0.0f) || (-half >= d.z && velocity.z > 0.0f)) velocity.z = 0.0f;
  // In circular mode, a further cylinder contact stops horizontal motion and returns without
  // spending time.
  if (movementMode == MOVEMENT_CIRCULAR) {
    velocity.x = velocity.y = 0.0f;
    return;
  }
  // Removing the component toward the partner's axis leaves the tangential part. A non-zero
  // remainder starts an orbit around the partner.
  CLVector3D w(F(double(o.center.x) - center.x), F(double(o.center.y) - center.y), 0.0f);
  velocity = velocity - velocity.Project(w);
  float s = velocity.HorizontalLength();
  if (s != 0.0f) {
    movementMode = MOVEMENT_CIRCULAR;
    orbitPartner = &o;
    orbitCenter = CLPoint2D(o.center.x, o.center.y);
    int dir = RevolutionDirection();
    // The angle is the arc t·s over the orbit radius, using at least one unit of time, with its
    // sign taken from dir. Example: s 5, time 2 and radii summing to 25 give 0.4 radians.
    double t = time > 1.0f ? time : 1.0;
    double reach = double(radius) + o.radius;
    // A pair of zero radii has no orbit to turn along.
    double a = reach == 0.0 ? 0.0 : ((t * s) / (reach * kPi * 2.0)) * dir * kPi * 2.0;
    // d's horizontal part is rotated by that angle about the partner's axis. The centre is then
    // pushed back to the sum of radii.
    double dx = d.x, dy = d.y;
    center.x = F(dx * std::cos(a) - dy * std::sin(a) + o.center.x);
    center.y = F(dx * std::sin(a) + dy * std::cos(a) + o.center.y);
    Intersects(static_cast<ICollisionObject&>(o), d);
    PlaceOutside(o, d);
    double wl = w.HorizontalLength();
    // Axes that coincide give no tangent: the velocity keeps its direction.
    if (wl != 0.0) {
      // The speed s is kept, turned perpendicular to w as w stood before the turn; dir picks which
      // component is negated.
      velocity.x = F(double(s) * w.y / wl);
      velocity.y = F(double(s) * w.x / wl);
      if (dir == -1) velocity.x = -velocity.x;
      else velocity.y = -velocity.y;
    }
  }
  // Here only the vertical velocity is applied over the remaining time, whatever advance says.
  center.z = F(center.z + double(time) * velocity.z);
  time = 0.0f;
}

bool CCollisionCylinder::CircularRespond(CCollisionCylinder& o, CLDistance3D& d, float& time) {
  (void)time;
  // The centre moves to where its orbit circle of radius rho meets the circle at the sum of radii
  // about the new partner. If they don't meet, the result is false and Respond falls back to
  // straight movement.
  CLPoint2D here(center.x, center.y);
  CLVector2D g = here - orbitCenter;
  float rho = F(std::sqrt(double(g.x) * g.x + double(g.y) * g.y));
  int dir = RevolutionDirection();
  CLPoint2D p1, p2;
  int n = IntersectCircles(CLPoint2D(o.center.x, o.center.y), F(double(radius) + o.radius), orbitCenter, rho, p1, p2);
  if (n == 0) return false;
  if (n == 1) {
    center.x = p1.x;
    center.y = p1.y;
  } else {
    // With two points, p1 is taken when s1 + 1 equals 2 for dir −1, or 0 for any other dir;
    // otherwise p2 is taken. Equal signs leave the centre where it is.
    int s1 = g.CrossSign(p1 - orbitCenter);
    int s2 = g.CrossSign(p2 - orbitCenter);
    if (s1 != s2) {
      int k = dir == -1 ? 2 : 0;
      const CLPoint2D& p = (k != s1 + 1) ? p2 : p1;
      center.x = p.x;
      center.y = p.y;
    }
  }
  Intersects(static_cast<ICollisionObject&>(o), d);
  PlaceOutside(o, d);
  return true;
}

bool CCollisionCylinder::OrbitCorner(CCollisionBox& b, CLDistance3D& d, CLPoint2D& p) {
  double rho = std::hypot(double(center.x) - orbitCenter.x, double(center.y) - orbitCenter.y);
  CLBoundingBox e;
  e.min = b.min;
  e.max = b.max;
  CLPoint2D corner;
  // The centre must face a corner: a zero offset on x or y gives false. The corner on the centre's
  // side is met, at the cylinder's radius, with the orbit circle.
  if (d.x < 0.0f) {
    corner.x = b.min.x;
    e.max.x = F(e.max.x + rho);
  } else if (d.x > 0.0f) {
    corner.x = b.max.x;
    e.min.x = F(e.min.x - rho);
  } else {
    return false;
  }
  if (d.y < 0.0f) {
    corner.y = b.min.y;
    e.max.y = F(e.max.y + rho);
  } else if (d.y > 0.0f) {
    corner.y = b.max.y;
    e.min.y = F(e.min.y - rho);
  } else {
    return false;
  }
  CLPoint2D p1, p2;
  int n = IntersectCircles(corner, radius, orbitCenter, F(rho), p1, p2);
  if (n == 0) return false;
  if (n == 1) {
    p = p1;
    return true;
  }
  // e is the box widened by rho on the sides away from the centre. The first meeting point outside
  // e is taken.
  if (!e.Contains2D(p1)) {
    p = p1;
    return true;
  }
  if (!e.Contains2D(p2)) {
    p = p2;
    return true;
  }
  return false;
}

bool CCollisionCylinder::CircularRespond(CCollisionBox& b, CLDistance3D& d, float& time) {
  (void)time;
  // A cylinder with no horizontal speed is put outside and returns false, so Respond pushes it out
  // in straight mode.
  if (velocity.HorizontalLength() == 0.0f) {
    PlaceOutside(b, d);
    Intersects(static_cast<ICollisionObject&>(b), d);
    return false;
  }
  const CLPoint3D start = center;
  double cx = orbitCenter.x, cy = orbitCenter.y;
  double rho = std::hypot(double(center.x) - cx, double(center.y) - cy);
  int dir = RevolutionDirection();
  bool found = false;
  CLPoint2D cand;
  if (d.y != 0.0f) {
    // The contact line runs parallel to x, one radius beyond the touched y face; its crossing with
    // the orbit circle is picked by face and dir. Example: orbit centre (0,0), rho 50, face at 30
    // and radius 10 give yy 20, r ≈ 45.8, and x 45.8 for dir −1, otherwise −45.8.
    double yy = d.y < 0.0f ? double(b.min.y) - radius : double(b.max.y) + radius;
    double e = rho * rho - (yy - cy) * (yy - cy);
    // A line out of reach of the orbit circle hands over to the corner search.
    if (e < 0.0) {
      found = OrbitCorner(b, d, cand);
    } else {
      double r = std::sqrt(e);
      double xx = d.y < 0.0f ? (dir == -1 ? cx + r : cx - r) : (dir == -1 ? cx - r : cx + r);
      cand = CLPoint2D(F(xx), F(yy));
      found = true;
    }
  }
  // The x face is tried only when the y face gave no point.
  if (!found && d.x != 0.0f) {
    double xx = d.x < 0.0f ? double(b.min.x) - radius : double(b.max.x) + radius;
    double e = rho * rho - (xx - cx) * (xx - cx);
    if (e < 0.0) {
      found = OrbitCorner(b, d, cand);
    } else {
      double r = std::sqrt(e);
      double yy = d.x < 0.0f ? (dir == -1 ? cy - r : cy + r) : (dir == -1 ? cy + r : cy - r);
      cand = CLPoint2D(F(xx), F(yy));
      found = true;
    }
  }
  if (found) {
    center.x = cand.x;
    center.y = cand.y;
    PlaceOutside(b, d);
    Intersects(static_cast<ICollisionObject&>(b), d);
    return true;
  }
  // Without a candidate, the centre returns to its start and d is refreshed for the caller.
  center = start;
  Intersects(static_cast<ICollisionObject&>(b), d);
  return false;
}

}  // namespace tl_collision_library
