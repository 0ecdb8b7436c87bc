// The collision object base with its dispatch, the box and the sphere.
#include <algorithm>
#include <cmath>

#include "cl_object.h"
#include "cl_util.h"

namespace tl_collision_library {

// ---------------------------------------------------------------------------
// Base behaviour and dispatch

bool ICollisionObject::Intersects(CCollisionCylinder&, CLDistance3D&) { return false; }
// Shape pairs a class doesn't override never intersect.
bool ICollisionObject::Intersects(CCollisionBox&, CLDistance3D&) { return false; }
bool ICollisionObject::Intersects(CCollisionSphere&, CLDistance3D&) { return false; }
bool ICollisionObject::Intersects(ICollisionObject& o, CLDistance3D& d) {
  // The static casts rely on shapeKind matching the object's real type. SHAPE_RINK_PIECE and
  // SHAPE_NONE fall to the default here, including a rink corner, which is a cylinder by type.
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return Intersects(static_cast<CCollisionSphere&>(o), d);
    case SHAPE_BOX: return Intersects(static_cast<CCollisionBox&>(o), d);
    case SHAPE_CYLINDER: return Intersects(static_cast<CCollisionCylinder&>(o), d);
    default: return false;
  }
}

// An unhandled typed pair counts as approaching, while an unknown kind in the dispatcher counts as
// not approaching.
bool ICollisionObject::IsApproaching(CCollisionCylinder&, CLDistance3D&) { return true; }
bool ICollisionObject::IsApproaching(CCollisionBox&, CLDistance3D&) { return true; }
bool ICollisionObject::IsApproaching(CCollisionSphere&, CLDistance3D&) { return true; }
bool ICollisionObject::IsApproaching(ICollisionObject& o, CLDistance3D& d) {
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return IsApproaching(static_cast<CCollisionSphere&>(o), d);
    case SHAPE_BOX: return IsApproaching(static_cast<CCollisionBox&>(o), d);
    case SHAPE_CYLINDER: return IsApproaching(static_cast<CCollisionCylinder&>(o), d);
    default: return false;
  }
}

// An unhandled typed pair reports success without moving; an unknown kind reports failure.
bool ICollisionObject::Respond(CCollisionCylinder&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::Respond(CCollisionBox&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::Respond(CCollisionSphere&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::Respond(ICollisionObject& o, CLDistance3D& d, float& time) {
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return Respond(static_cast<CCollisionSphere&>(o), d, time);
    case SHAPE_BOX: return Respond(static_cast<CCollisionBox&>(o), d, time);
    case SHAPE_CYLINDER: return Respond(static_cast<CCollisionCylinder&>(o), d, time);
    default: return false;
  }
}

bool ICollisionObject::RewindToContact(CCollisionCylinder&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::RewindToContact(CCollisionBox&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::RewindToContact(CCollisionSphere&, CLDistance3D&, float&) { return true; }
bool ICollisionObject::RewindToContact(ICollisionObject& o, CLDistance3D& d, float& time) {
  // With no motion or no time left there is nothing to rewind, so the call succeeds before any
  // dispatch.
  if (velocity.Length() == 0.0f || time == 0.0f) return true;
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return RewindToContact(static_cast<CCollisionSphere&>(o), d, time);
    case SHAPE_BOX: return RewindToContact(static_cast<CCollisionBox&>(o), d, time);
    case SHAPE_CYLINDER: return RewindToContact(static_cast<CCollisionCylinder&>(o), d, time);
    default: return false;
  }
}

void ICollisionObject::ResolveContacts(ContactList& contacts, float& time, bool advance) {
  // A standing object returns at once, so time is not spent even when advance is set.
  if (velocity.Length() == 0.0f) return;
  for (ICollisionObject* c : contacts) {
    CLDistance3D d;
    // d is recomputed for each contact, because the preceding handler may already have moved the
    // object.
    Intersects(*c, d);
    switch (c->shapeKind) {
      case SHAPE_SPHERE: ResolveContact(static_cast<CCollisionSphere&>(*c), time, d, advance); break;
      case SHAPE_BOX: ResolveContact(static_cast<CCollisionBox&>(*c), time, d, advance); break;
      case SHAPE_CYLINDER: ResolveContact(static_cast<CCollisionCylinder&>(*c), time, d, advance); break;
      default: break;
    }
  }
}
void ICollisionObject::ResolveContact(CCollisionCylinder&, float&, CLDistance3D&, bool) {}
void ICollisionObject::ResolveContact(CCollisionBox&, float&, CLDistance3D&, bool) {}
void ICollisionObject::ResolveContact(CCollisionSphere&, float&, CLDistance3D&, bool) {}

bool ICollisionObject::IsRestingOn(CCollisionCylinder&, CLDistance3D&) { return false; }
bool ICollisionObject::IsRestingOn(CCollisionBox&, CLDistance3D&) { return false; }
bool ICollisionObject::IsRestingOn(CCollisionSphere&, CLDistance3D&) { return false; }
bool ICollisionObject::IsRestingOn(ICollisionObject& o, CLDistance3D& d) {
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return IsRestingOn(static_cast<CCollisionSphere&>(o), d);
    case SHAPE_BOX: return IsRestingOn(static_cast<CCollisionBox&>(o), d);
    case SHAPE_CYLINDER: return IsRestingOn(static_cast<CCollisionCylinder&>(o), d);
    default: return false;
  }
}

// A shape without extent answers with the query point itself; the box overrides this to clamp the
// point.
CLPoint3D ICollisionObject::GetPosition(const CLPoint3D& p) { return p; }

// A zero time here makes PushOut fall back to its fixed step.
float ICollisionObject::GetPenetration(CCollisionCylinder&, CLDistance3D&, int) { return 0.0f; }
float ICollisionObject::GetPenetration(CCollisionBox&, CLDistance3D&, int) { return 0.0f; }
float ICollisionObject::GetPenetration(CCollisionSphere&, CLDistance3D&, int) { return 0.0f; }
float ICollisionObject::GetPenetration(ICollisionObject& o, CLDistance3D& d, int axis) {
  switch (o.shapeKind) {
    case SHAPE_SPHERE: return GetPenetration(static_cast<CCollisionSphere&>(o), d, axis);
    case SHAPE_BOX: return GetPenetration(static_cast<CCollisionBox&>(o), d, axis);
    case SHAPE_CYLINDER: return GetPenetration(static_cast<CCollisionCylinder&>(o), d, axis);
    default: return 0.0f;
  }
}

// Unhandled pairs give a default-constructed normal, which still takes part in the sphere's
// averaging.
void ICollisionObject::FillContactInfo(CCollisionCylinder&, CLDistance3D&, ContactInfo& c) { c.normal = CLVector3D(); }
void ICollisionObject::FillContactInfo(CCollisionBox&, CLDistance3D&, ContactInfo& c) { c.normal = CLVector3D(); }
void ICollisionObject::FillContactInfo(CCollisionSphere&, CLDistance3D&, ContactInfo& c) { c.normal = CLVector3D(); }
void ICollisionObject::FillContactInfo(ICollisionObject& o, CLDistance3D& d, ContactInfo& c) {
  switch (o.shapeKind) {
    case SHAPE_SPHERE: FillContactInfo(static_cast<CCollisionSphere&>(o), d, c); break;
    case SHAPE_BOX: FillContactInfo(static_cast<CCollisionBox&>(o), d, c); break;
    case SHAPE_CYLINDER: FillContactInfo(static_cast<CCollisionCylinder&>(o), d, c); break;
    default: break;
  }
}

bool ICollisionObject::PushOut(ICollisionObject& o, CLDistance3D& d, float& time, CLPoint3D& center) {
  // PushOut succeeds at once for a standing object or one that doesn't intersect. Each turn steps
  // back along the velocity by the smallest positive penetration time, or by 0.05 when none is
  // positive. Example: times {−2, 0.3, 0.7} give a step of 0.3.
  if (velocity.Length() == 0.0f) return true;
  const CLPoint3D start = center;
  if (!Intersects(o, d)) return true;
  int moves = 0;
  for (;;) {
    const float t[3] = {GetPenetration(o, d, 0), GetPenetration(o, d, 1), GetPenetration(o, d, 2)};
    float sorted[3] = {t[0], t[1], t[2]};
    std::sort(sorted, sorted + 3);
    float e = 0.05f;
    for (float v : sorted) {
      if (v > 0.0f) {
        e = v;
        break;
      }
    }
    CLPoint3D next = center - velocity * e;
    // The axis whose penetration gave the step: when the step is shorter
    // than the rounding of the centre on that axis, the centre stays where it
    // is and the same step would come again on every turn until the loop
    // gives up, although one step back along the velocity clears the other.
    // The step is doubled until the centre moves on that axis (by one unit
    // of its last place), unless that would spend more than the loop's time.
    // No penetration gives the fixed step (a centre on the face or inside):
    // the axis is then the one the velocity runs along most, which far from
    // the origin that step may leave as it is while it moves the others.
    int axis = e == t[0] ? 0 : e == t[1] ? 1 : e == t[2] ? 2 : -1;
    if (axis < 0) {
      float most = 0.0f;
      for (int i = 0; i < 3; ++i)
        if (std::fabs(velocity[i]) > most) {
          most = std::fabs(velocity[i]);
          axis = i;
        }
    }
    if (axis >= 0 && next[axis] == center[axis]) {
      float longer = e;
      CLPoint3D further = next;
      // Doubling stops once the step passes 20. Example: 0.3 doubles through 19.2 to 38.4, which
      // then fails the time check, so the original step is kept.
      while (further[axis] == center[axis] && longer <= 20.0f) {
        longer = F(2.0 * longer);
        further = center - velocity * longer;
      }
      if (further[axis] != center[axis] && F(double(time) + longer) <= 20.0f) {
        e = longer;
        next = further;
      }
    }
    // Stepping back returns the step's time to the budget.
    time = F(double(time) + e);
    // Spending past 20 units restores the start and fails, unless time started at 0 and this first
    // step alone exceeds 20. The move cap fails too, but leaves the centre where the last move put
    // it.
    if (time > 20.0f && time != e) {
      center = start;
      return false;
    }
    center = next;
    if (++moves >= 501) return false;
    if (!Intersects(o, d)) return true;
  }
}

bool IsSameObject(const ICollisionObject& a, const ICollisionObject& b) {
  // Identity is by kind, type and id, not by address, so two distinct objects with equal fields
  // match.
  return a.shapeKind == b.shapeKind && a.objectType == b.objectType && a.objectId == b.objectId;
}

bool ContainsSameObject(const ContactList& contacts, const ICollisionObject& x) {
  for (const ICollisionObject* c : contacts)
    if (IsSameObject(*c, x)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Box

bool CCollisionBox::Intersects(CCollisionBox& b, CLDistance3D& d) {
  for (int i = 0; i < 3; ++i) {
    // Each axis records how far the other box sticks out past this one, checking the min side
    // first. Example: this min.x 0 and other min.x −3 give d.x −3.
    if (b.min[i] < min[i]) d[i] = F(double(b.min[i]) - min[i]);
    else if (b.max[i] > max[i]) d[i] = F(double(b.max[i]) - max[i]);
    else d[i] = 0.0f;
  }
  // Written so that a NaN corner on either side gives no overlap.
  for (int i = 0; i < 3; ++i)
    if (!(min[i] <= b.max[i] && b.min[i] <= max[i])) return false;
  return true;
}

CLPoint3D CCollisionBox::GetPosition(const CLPoint3D& p) {
  CLPoint3D r = p;
  for (int i = 0; i < 3; ++i) {
    // A point inside the box comes back unchanged; outside, each axis is clamped to the nearer
    // face.
    if (p[i] < min[i]) r[i] = min[i];
    else if (p[i] > max[i]) r[i] = max[i];
  }
  return r;
}

CLBoundingBox CCollisionBox::GetBoundingBox() {
  CLBoundingBox b;
  b.min = min;
  b.max = max;
  return b;
}
// A box's swept volume ignores its velocity, so boxes are treated as static.
CLBoundingBox CCollisionBox::GetSweptBoundingBox() { return GetBoundingBox(); }

// ---------------------------------------------------------------------------
// Sphere

bool CCollisionSphere::Intersects(CCollisionCylinder& o, CLDistance3D& d) {
  d = OffsetToHeightRange(center, o.center, o.height / 2.0);
  return d.HorizontalLength() < F(double(radius) + o.radius) && std::fabs(d.z) < radius;
}

bool CCollisionSphere::Intersects(CCollisionBox& o, CLDistance3D& d) {
  // d points from the box's nearest point to the centre. A centre inside the box gives a zero
  // length and overlaps for any positive radius.
  d = center - o.GetPosition(center);
  return d.Length() < radius;
}

bool CCollisionSphere::IsApproaching(CCollisionBox& o, CLDistance3D&) {
  CLVector3D w = o.GetPosition(center) - center;
  float vl = velocity.Length();
  if (vl == 0.0f) return false;
  float wl = w.Length();
  if (wl == 0.0f) return true;
  double c = (double(velocity.x) * w.x + double(velocity.y) * w.y + double(velocity.z) * w.z) / (double(wl) * vl);
  // Clamping keeps rounding from pushing the cosine outside acos's domain. The test then means the
  // angle to the nearest point is under 90°.
  c = std::clamp(c, -1.0, 1.0);
  return std::acos(c) < 0.5 * 3.14159265358979;
}

bool CCollisionSphere::IsApproaching(CCollisionCylinder& o, CLDistance3D&) {
  CLVector3D w = o.center - center;
  double top = double(o.center.z) + o.height / 2.0;
  double bottom = double(o.center.z) - o.height / 2.0;
  // Outside the cylinder's height range, w aims at the nearer end. Inside it, w aims horizontally
  // when there is horizontal motion, and at the axis centre otherwise.
  if (top < center.z) w.z = F(top - center.z);
  else if (bottom > center.z) w.z = F(bottom - center.z);
  else if (velocity.HorizontalLength() != 0.0f) w.z = 0.0f;
  float vl = velocity.Length();
  if (vl == 0.0f) return false;
  float wl = w.Length();
  if (wl == 0.0f) return true;
  return (double(velocity.x) * w.x + double(velocity.y) * w.y + double(velocity.z) * w.z) / (double(wl) * vl) > 0.0;
}

bool CCollisionSphere::Respond(CCollisionCylinder& o, CLDistance3D& d, float& time) {
  return PushOut(o, d, time, center);
}
bool CCollisionSphere::Respond(CCollisionBox& o, CLDistance3D& d, float& time) { return PushOut(o, d, time, center); }

// ta is the time to back off to the near face, tb the time to pass the box's far side. The
// smallest non-negative time wins, else the larger negative one. Example: radius 10, d.x 4, width
// 20 and velocity.x 2 give ta −3 and tb 13, so 13 is returned.
float CCollisionSphere::GetPenetration(CCollisionBox& o, CLDistance3D& d, int i) {
  if (d[i] == 0.0f) return 0.0f;
  double w = double(o.max[i]) - o.min[i];
  double a, b;
  if (d[i] > 0.0f) {
    a = double(radius) - d[i];
    b = double(d[i]) - radius - w;
  } else {
    a = -double(radius) - d[i];
    b = double(radius) - d[i] + w;
  }
  float v = velocity[i];
  float ta = v == 0.0f ? 0.0f : F(-a / v);
  float tb = v == 0.0f ? 0.0f : F(-b / v);
  if (ta >= 0.0f && tb >= 0.0f) return std::min(ta, tb);
  if (ta >= 0.0f) return ta;
  if (tb >= 0.0f) return tb;
  return std::max(ta, tb);
}

float CCollisionSphere::GetPenetration(CCollisionCylinder& o, CLDistance3D& d, int i) {
  double x;
  if (i == 2) x = d.z > 0.0f ? double(radius) - d.z : (d.z < 0.0f ? -double(radius) - d.z : 0.0);
  else {
    double s = double(radius) + o.radius;
    x = d[i] > 0.0f ? s - d[i] : (d[i] < 0.0f ? -s - d[i] : 0.0);
  }
  float v = velocity[i];
  return v == 0.0f ? 0.0f : F(-x / v);
}

bool CCollisionSphere::RewindToContact(CCollisionBox& o, CLDistance3D& d, float& time) {
  // The quadratic covers all three axes with a non-zero offset. With no solution, nothing moves
  // and the result is false.
  double A = 0.0, B = 0.0, C = -double(radius) * radius;
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0.0f) continue;
    A += double(velocity[i]) * velocity[i];
    B += 2.0 * velocity[i] * d[i];
    C += double(d[i]) * d[i];
  }
  float m;
  if (!SolveContact(A, B, C, &m)) return false;
  center = center + velocity * m;
  time = F(double(time) - m);
  Intersects(o, d);
  return true;
}

bool CCollisionSphere::RewindToContact(CCollisionCylinder& o, CLDistance3D& d, float& time) {
  float t;
  if (!HorizontalContactTime(center, velocity, o.center, F(double(o.radius) + radius), &t))
    t = -GetPenetration(o, d, 2);
  center = center + velocity * t;
  time = F(double(time) - t);
  Intersects(o, d);
  // If the sphere ends at least 0.05 beyond its radius from the height range, a second vertical
  // step is taken.
  if (double(radius) + 0.05 <= std::fabs(d.z)) {
    float t2 = -GetPenetration(o, d, 2);
    center = center + velocity * t2;
    time = F(double(time) - t2);
    Intersects(o, d);
  }
  return true;
}

void CCollisionSphere::ResolveContacts(ContactList& contacts, float& time, bool advance) {
  std::vector<CLVector3D> normals;
  for (ICollisionObject* c : contacts) {
    CLDistance3D d;
    Intersects(*c, d);
    // A resting contact drops vertical velocity, and also horizontal velocity below 20.
    if (IsRestingOn(*c, d)) {
      if (velocity.HorizontalLength() < 20.0f) velocity.x = velocity.y = 0.0f;
      velocity.z = 0.0f;
    }
    ContactInfo info;
    FillContactInfo(*c, d, info);
    normals.push_back(info.normal);
  }
  // The caller's contact list is emptied here.
  contacts.clear();
  if (!normals.empty()) {
    CLVector3D n = normals.front();
    // Each normal is averaged into the running one and renormalised, starting from the first
    // normal, so later contacts weigh more. With three contacts, the last one carries half the
    // weight.
    for (const CLVector3D& m : normals) {
      CLVector3D avg = (n + m) * 0.5f;
      n = avg.Normalised();
    }
    // Removing the velocity along the averaged normal makes the sphere slide. With no contacts,
    // the velocity is unchanged but advance still moves it.
    velocity = velocity - velocity.Project(n);
  }
  if (advance) {
    center = center + velocity * time;
    time = 0.0f;
  }
}

bool CCollisionSphere::IsRestingOn(CCollisionCylinder& o, CLDistance3D& d) {
  // Resting needs d.z within 10% of the radius of the radius itself: for radius 10, strictly
  // between 9 and 11. It also needs the centre over the cylinder and a vertical speed of at most
  // 20.
  return std::fabs(double(d.z) - radius) / radius < 0.1 && d.HorizontalLength() <= o.radius &&
         std::fabs(velocity.z) <= 20.0f;
}
bool CCollisionSphere::IsRestingOn(CCollisionBox&, CLDistance3D& d) {
  // Unlike the cylinder case, the horizontal offset must be exactly zero, so the centre sits above
  // the box's footprint.
  return std::fabs(double(d.z) - radius) / radius < 0.1 && d.HorizontalLength() == 0.0f &&
         std::fabs(velocity.z) <= 20.0f;
}

CLBoundingBox CCollisionSphere::GetBoundingBox() {
  CLBoundingBox b;
  for (int i = 0; i < 3; ++i) {
    b.min[i] = F(double(center[i]) - radius);
    b.max[i] = F(double(center[i]) + radius);
  }
  return b;
}
CLBoundingBox CCollisionSphere::GetSweptBoundingBox() {
  // Every axis grows by the full 3D speed, not only that axis's component.
  double e = double(radius) + velocity.Length();
  CLBoundingBox b;
  for (int i = 0; i < 3; ++i) {
    b.min[i] = F(center[i] - e);
    b.max[i] = F(center[i] + e);
  }
  return b;
}

// The normal is the unit of the offset that Intersects produced for this pair.
void CCollisionSphere::FillContactInfo(CCollisionCylinder&, CLDistance3D& d, ContactInfo& c) { c.normal = Unit(d); }
void CCollisionSphere::FillContactInfo(CCollisionBox&, CLDistance3D& d, ContactInfo& c) { c.normal = Unit(d); }

}  // namespace tl_collision_library
