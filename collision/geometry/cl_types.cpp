/*
 * Implements the vector arithmetic, circle intersection and saturating truncation declared with
 * the geometry value types. Each result is formed in double and passed through RoundToFloat before
 * it is stored or returned.
 */
#include "cl_types.h"

#include <cmath>
#include <limits>

namespace tl_collision_library {

const double DEG_TO_RAD = 3.141592653589793 * (1.0 / 180.0);

CLConstruct3D CLConstruct3D::operator+(const CL3DData& b) const {
  return CLConstruct3D(RoundToFloat(double(x) + b.x), RoundToFloat(double(y) + b.y),
                       RoundToFloat(double(z) + b.z));
}
CLConstruct3D CLConstruct3D::operator-(const CL3DData& b) const {
  return CLConstruct3D(RoundToFloat(double(x) - b.x), RoundToFloat(double(y) - b.y),
                       RoundToFloat(double(z) - b.z));
}
CLConstruct3D& CLConstruct3D::operator-=(const CL3DData& b) {
  *this = *this - b;
  return *this;
}
CLVector3D CLConstruct3D::operator*(float s) const {
  return CLVector3D(RoundToFloat(double(s) * x), RoundToFloat(double(s) * y),
                    RoundToFloat(double(s) * z));
}
CLConstruct3D& CLConstruct3D::operator*=(float s) {
  x = RoundToFloat(double(x) * s);
  y = RoundToFloat(double(y) * s);
  z = RoundToFloat(double(z) * s);
  return *this;
}
float CLConstruct3D::Dot(const CL3DData& b) const {
  return RoundToFloat(double(x) * b.x + double(y) * b.y + double(z) * b.z);
}
CLVector3D CLConstruct3D::Cross(const CL3DData& b) const {
  return CLVector3D(RoundToFloat(double(y) * b.z - double(z) * b.y),
                    RoundToFloat(double(z) * b.x - double(x) * b.z),
                    RoundToFloat(double(x) * b.y - double(y) * b.x));
}
float CLConstruct3D::Length() const {
  return RoundToFloat(std::sqrt(double(x) * x + double(y) * y + double(z) * z));
}
float CLConstruct3D::HorizontalLength() const { return RoundToFloat(std::sqrt(double(x) * x + double(y) * y)); }
// A zero vector gives a zero vector instead of dividing by zero. Other vectors are multiplied by
// the reciprocal length rounded to float.
CLVector3D CLConstruct3D::Normalised() const {
  float len = Length();
  if (len == 0.0f) return CLVector3D();
  float r = RoundToFloat(1.0 / len);
  return *this * r;
}
// Gives the signed length of this vector along b; a zero b gives 0.
float CLConstruct3D::ProjectLength(const CLConstruct3D& b) const {
  float len = b.Length();
  if (len == 0.0f) return 0.0f;
  return RoundToFloat(double(Dot(b)) / len);
}
CLVector3D CLConstruct3D::Project(const CLConstruct3D& b) const {
  float len = b.Length();
  if (len == 0.0f) return CLVector3D();
  // The factor dot / |b|² is rounded to float before it scales b; a zero b gives the zero vector.
  float f = RoundToFloat(double(Dot(b)) / (double(len) * len));
  return b * f;
}

CLConstruct2D CLConstruct2D::operator-(const CL2DData& b) const {
  return CLConstruct2D(RoundToFloat(double(x) - b.x), RoundToFloat(double(y) - b.y));
}
float CLConstruct2D::Dot(const CL2DData& b) const { return RoundToFloat(double(x) * b.x + double(y) * b.y); }
// Only z is set; x and y keep their zero defaults.
CL3DData CLConstruct2D::Cross(const CL2DData& b) const {
  CL3DData r;
  r.z = RoundToFloat(double(x) * b.y - double(y) * b.x);
  return r;
}
int CLConstruct2D::CrossSign(const CL2DData& b) const {
  float z = Cross(b).z;
  // Gives 1 when b turns counterclockwise from this vector, -1 when clockwise and 0 when parallel.
  return z > 0.0f ? 1 : (z < 0.0f ? -1 : 0);
}

namespace {
// The chord written as u = k*w + m over the coordinates (u, w) of both
// circles; u is x normally, y when the centres share their x.
int Circles(double c1u, double c1w, double r1, double c2u, double c2w, double r2, double* u, double* w) {
  // Subtracting the two circle equations leaves the chord line, and putting it into the first
  // circle gives A w² + B w + C = 0. Example: centres (0, 0) and (6, 0), both radius 5, give k =
  // 0, m = 3, A = 1, B = 0 and C = -16. So w = ±4, and the points are (3, 4) and (3, -4).
  double k = (c2w - c1w) / (c1u - c2u);
  double m = ((c1u * c1u - c2u * c2u) + (c1w * c1w - c2w * c2w) + (r2 * r2 - r1 * r1)) / (2.0 * (c1u - c2u));
  double A = k * k + 1.0;
  double B = 2.0 * k * m - 2.0 * k * c1u - 2.0 * c1w;
  double C = c1w * c1w + c1u * c1u + m * m - 2.0 * m * c1u - r1 * r1;
  // A negative discriminant means the circles do not meet, and nothing is written.
  if (B * B < 4.0 * A * C || A == 0.0) return 0;
  double s = std::sqrt(B * B - 4.0 * A * C);
  // The w roots are rounded to float before they are used to form u.
  float w1 = RoundToFloat((s - B) / (2.0 * A));
  float w2 = RoundToFloat((-B - s) / (2.0 * A));
  w[0] = w1;
  w[1] = w2;
  u[0] = RoundToFloat(m + k * w1);
  u[1] = RoundToFloat(m + k * w2);
  return 2;
}
}  // namespace

int IntersectCircles(const CLPoint2D& c1, float r1, const CLPoint2D& c2, float r2, CLPoint2D& p1, CLPoint2D& p2) {
  double u[2], w[2];
  if (c1.x != c2.x) {
    if (!Circles(c1.x, c1.y, r1, c2.x, c2.y, r2, u, w)) return 0;
    p1 = CLPoint2D(RoundToFloat(u[0]), RoundToFloat(w[0]));
    p2 = CLPoint2D(RoundToFloat(u[1]), RoundToFloat(w[1]));
  } else if (c1.y != c2.y) {
    // Same x: the chord is horizontal, so solve with the axes exchanged.
    if (!Circles(c1.y, c1.x, r1, c2.y, c2.x, r2, u, w)) return 0;
    p1 = CLPoint2D(RoundToFloat(w[0]), RoundToFloat(u[0]));
    p2 = CLPoint2D(RoundToFloat(w[1]), RoundToFloat(u[1]));
  } else {
    return 0;  // concentric circles: no single common point to report
  }
  // Touching circles round to one point, and p1 and p2 are both still written.
  return p1 == p2 ? 1 : 2;
}

int TruncToInt(double v) {
  // The range is checked before the cast, since converting an out-of-range double to int is
  // undefined. Inside the range, 3.9 gives 3 and -3.9 gives -3.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

}  // namespace tl_collision_library
