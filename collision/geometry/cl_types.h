// Value types of the collision geometry: 3-D and 2-D points and vectors, the
// separation vector, axis-aligned boxes, spheres and upright cylinders.
// Coordinates are floats; intermediate sums and products are formed in double
// and every stored result is rounded to float. z is the vertical axis.
#pragma once

namespace tl_collision_library {

extern const double DEG_TO_RAD;

struct CL3DData {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
struct CL2DData {
  float x = 0.0f, y = 0.0f;
};

class CLVector3D;

class CLConstruct3D : public CL3DData {
 public:
  CLConstruct3D(float ax = 0.0f, float ay = 0.0f, float az = 0.0f) {
    x = ax;
    y = ay;
    z = az;
  }
  CLConstruct3D(const CL3DData& o) {
    x = o.x;
    y = o.y;
    z = o.z;
  }
  CLConstruct3D(const CL2DData& o) {
    x = o.x;
    y = o.y;
    z = 0.0f;
  }
  CLConstruct3D(const CLConstruct3D&) = default;
  CLConstruct3D& operator=(const CLConstruct3D&) = default;
  virtual ~CLConstruct3D() = default;

  float& X() { return x; }
  float& Y() { return y; }
  float& Z() { return z; }
  float X() const { return x; }
  float Y() const { return y; }
  float Z() const { return z; }
  // Component 0 x, 1 y, 2 z.
  float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  CLConstruct3D operator+(const CL3DData& b) const;
  CLConstruct3D operator-(const CL3DData& b) const;
  CLConstruct3D& operator-=(const CL3DData& b);
  CLVector3D operator*(float s) const;
  CLConstruct3D& operator*=(float s);
  float Dot(const CL3DData& b) const;
  CLVector3D Cross(const CL3DData& b) const;
  float Length() const;
  float HorizontalLength() const;
  CLVector3D Normalised() const;
  float ProjectLength(const CLConstruct3D& b) const;
  CLVector3D Project(const CLConstruct3D& b) const;
};

class CLPoint3D : public CLConstruct3D {
 public:
  using CLConstruct3D::CLConstruct3D;
  CLPoint3D() = default;
  CLPoint3D(const CLConstruct3D& o) : CLConstruct3D(static_cast<const CL3DData&>(o)) {}
};
class CLVector3D : public CLConstruct3D {
 public:
  using CLConstruct3D::CLConstruct3D;
  CLVector3D() = default;
  CLVector3D(const CLConstruct3D& o) : CLConstruct3D(static_cast<const CL3DData&>(o)) {}
};
class CLDistance3D : public CLConstruct3D {
 public:
  using CLConstruct3D::CLConstruct3D;
  CLDistance3D() = default;
  CLDistance3D(const CLConstruct3D& o) : CLConstruct3D(static_cast<const CL3DData&>(o)) {}
};

class CLConstruct2D : public CL2DData {
 public:
  CLConstruct2D(float ax = 0.0f, float ay = 0.0f) {
    x = ax;
    y = ay;
  }
  CLConstruct2D(const CL2DData& o) {
    x = o.x;
    y = o.y;
  }
  CLConstruct2D(const CLConstruct2D&) = default;
  CLConstruct2D& operator=(const CLConstruct2D&) = default;
  virtual ~CLConstruct2D() = default;

  float& X() { return x; }
  float& Y() { return y; }
  CLConstruct2D operator-(const CL2DData& b) const;
  bool operator==(const CL2DData& b) const { return x == b.x && y == b.y; }
  float Dot(const CL2DData& b) const;
  CL3DData Cross(const CL2DData& b) const;
  int CrossSign(const CL2DData& b) const;
};

class CLPoint2D : public CLConstruct2D {
 public:
  using CLConstruct2D::CLConstruct2D;
  CLPoint2D() = default;
  CLPoint2D(const CLConstruct2D& o) : CLConstruct2D(static_cast<const CL2DData&>(o)) {}
};
class CLVector2D : public CLConstruct2D {
 public:
  using CLConstruct2D::CLConstruct2D;
  CLVector2D() = default;
  CLVector2D(const CLConstruct2D& o) : CLConstruct2D(static_cast<const CL2DData&>(o)) {}
};

class CLBoundingBox {
 public:
  CLPoint3D min;
  CLPoint3D max;

  void SetMinXY(int ax, int ay) {
    min.x = static_cast<float>(ax);
    min.y = static_cast<float>(ay);
  }
  void SetMaxXY(int ax, int ay) {
    max.x = static_cast<float>(ax);
    max.y = static_cast<float>(ay);
  }
  // Closed intervals in x and y; z is ignored.
  bool Overlaps2D(const CLBoundingBox& b) const {
    return min.x <= b.max.x && b.min.x <= max.x && min.y <= b.max.y && b.min.y <= max.y;
  }
  bool Contains2D(const CL2DData& p) const {
    return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y;
  }
};

class CLSphere {
 public:
  CLPoint3D center;
  float radius = 0.0f;
};

// Upright cylinder: axis parallel to z through center, spanning
// center.z - height/2 to center.z + height/2.
class CLCylinder : public CLSphere {
 public:
  float height = 0.0f;
};

// v rounded to float, a rounding that every optimisation level keeps: the
// value passes through an empty asm statement that needs it as a float. GCC
// 12's vectoriser otherwise drops a float round trip whose result is widened
// again (the circle intersection), and every such rounding here is meant.
inline float RoundToFloat(double v) {
  float f = static_cast<float>(v);
#if defined(__GNUC__) && defined(__SSE2__)
  __asm__("" : "+x"(f));
#else
  volatile float kept = f;
  f = kept;
#endif
  return f;
}

// Common points of two circles: 0, 1 or 2, written to p1 and p2.
int IntersectCircles(const CLPoint2D& c1, float r1, const CLPoint2D& c2, float r2, CLPoint2D& p1, CLPoint2D& p2);

// Truncation toward zero into an int, saturating; NaN gives 0.
int TruncToInt(double v);

}  // namespace tl_collision_library
