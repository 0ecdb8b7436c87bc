// Small numeric helpers of the shapes (internal).
#pragma once

#include <cmath>

#include "cl_types.h"

namespace tl_collision_library {

inline float F(double v) { return RoundToFloat(v); }

// This center minus the other's, with z brought to the other's vertical range
// of half-extent `half` (0 inside it, else the distance beyond its end).
inline CLDistance3D OffsetToHeightRange(const CLPoint3D& c, const CLPoint3D& o, double half) {
  CLDistance3D d(F(double(c.x) - o.x), F(double(c.y) - o.y), F(double(c.z) - o.z));
  if (d.z < -half) d.z = F(d.z + half);
  else if (d.z > half) d.z = F(d.z - half);
  else d.z = 0.0f;
  return d;
}

inline CLVector3D Unit(const CL3DData& d) {
  double len = std::sqrt(double(d.x) * d.x + double(d.y) * d.y + double(d.z) * d.z);
  if (len == 0.0) return CLVector3D();
  return CLVector3D(F(d.x / len), F(d.y / len), F(d.z / len));
}

// The forward root of A t^2 + B t + C = 0 for a contact search: false when
// there is none; otherwise the smaller non-negative root, or 0.
inline bool SolveContact(double A, double B, double C, float* m) {
  if (B * B < 4.0 * A * C || A == 0.0) return false;
  double s = std::sqrt(B * B - 4.0 * A * C);
  double t1 = (s - B) / (2.0 * A);
  double t2 = (-B - s) / (2.0 * A);
  if (0.0 <= t1 && t1 <= t2) *m = F(t1);
  else if (0.0 <= t2 && t2 <= t1) *m = F(t2);
  else *m = 0.0f;
  return true;
}

// Steps along the velocity until two upright round bodies whose axes are S
// apart touch; false when they are not apart horizontally.
inline bool HorizontalContactTime(const CLPoint3D& c, const CLVector3D& v, const CLPoint3D& o, float S, float* t) {
  CLVector3D vh(v.x, v.y, 0.0f);
  CLVector3D u(F(double(o.x) - c.x), F(double(o.y) - c.y), 0.0f);
  double g = u.HorizontalLength();
  double s = S;
  if (!(g > s)) return false;
  double m = u.ProjectLength(vh);
  if (m * m > g * g) m = std::copysign(g, m);
  if (m > g) g = m;
  double p = std::sqrt(std::fmax(g * g - m * m, 0.0));
  if (p * p > s * s) p = std::copysign(s, p);
  if (p > s) s = p;
  double k = m - std::sqrt(std::fmax(s * s - p * p, 0.0));
  double hl = v.HorizontalLength();
  *t = hl == 0.0 ? 0.0f : F(k / hl);
  return true;
}

}  // namespace tl_collision_library
