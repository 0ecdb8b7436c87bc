// Geometry values shared by the whole engine, and the transform.
#pragma once

#include "drel/core.h"

namespace drelscene {

struct Point {
  float x, y, z;
};
struct Vector {
  float x, y, z;
};
// Row-major 4x4 matrix: _ij is row i, column j. Points are row vectors and
// map as p' = p x M, so a translation sits in the last row.
struct Matrix {
  float _11, _12, _13, _14;
  float _21, _22, _23, _24;
  float _31, _32, _33, _34;
  float _41, _42, _43, _44;
};
static_assert(sizeof(Point) == 12 && sizeof(Vector) == 12 && sizeof(Matrix) == 64);

struct IPointSeq : drel::IValueSeq<IPointSeq, Point> {
  DREL_INTERFACE("drelscene.IPointSeq");
};
struct IVectorSeq : drel::IValueSeq<IVectorSeq, Vector> {
  DREL_INTERFACE("drelscene.IVectorSeq");
};

// A 4x4 matrix built up by translations and rotations (degrees). The xyz and
// hpr setters compose onto the matrix as it stands.
struct ITransform : drel::IObject {
  DREL_INTERFACE("drelscene.ITransform");
  virtual void MakeIdentity() = 0;
  virtual void MakeView(float a, float b, float c, float d) = 0;
  virtual void MakeFrustrum(float l, float r, float b, float t, float n, float f) = 0;
  virtual void MakeOrtho(float l, float r, float b, float t, float n, float f) = 0;
  virtual void TransformPoint(const Point* in, Point* out) = 0;
  virtual void matrix(const Matrix* m) = 0;
  virtual const Matrix* matrix() = 0;
  virtual void xyz(const Point* p) = 0;
  virtual const Point* xyz() = 0;
  virtual void hpr(const Vector* v) = 0;
  virtual const Vector* hpr() = 0;
  virtual void x(float v) = 0;
  virtual float x() = 0;
  virtual void y(float v) = 0;
  virtual float y() = 0;
  virtual void z(float v) = 0;
  virtual float z() = 0;
  virtual void heading(float v) = 0;
  virtual float heading() = 0;
  virtual void pitch(float v) = 0;
  virtual float pitch() = 0;
  virtual void roll(float v) = 0;
  virtual float roll() = 0;
};

}  // namespace drelscene
