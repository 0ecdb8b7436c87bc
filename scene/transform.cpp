// The transform: a matrix built up by translations and rotations.
#include <cmath>
#include <cstring>

#include "components.h"

namespace drelscene {

namespace {

using M4 = float[4][4];

// Load and Store copy the Matrix's bytes as they lie into and out of a 4x4 float array read row by
// row, so the Matrix is treated as row-major.
void Load(const Matrix& m, M4 out) { std::memcpy(out, &m, sizeof(Matrix)); }
void Store(const M4 in, Matrix& m) { std::memcpy(&m, in, sizeof(Matrix)); }

void Identity(M4 m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[r][c] = r == c ? 1.0f : 0.0f;
}

// out := a x b
void Multiply(const M4 a, const M4 b, M4 out) {
  // The product goes to a temporary first, so out may be the same array as a or b, which Compose
  // and hpr rely on.
  M4 t;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      t[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c] + a[r][3] * b[3][c];
  std::memcpy(out, t, sizeof(t));
}

// Composes `step` in front of the matrix: matrix := step x matrix.
void Compose(Matrix& matrix, const M4 step) {
  // Points are row vectors multiplied on the left, so step x matrix applies step before whatever
  // the matrix already held.
  M4 m;
  Load(matrix, m);
  Multiply(step, m, m);
  Store(m, matrix);
}

constexpr float kDegToRad = 0.017453292f;

// The getters' results live in one buffer shared by every transform.
Point g_xyz;
Vector g_hpr;

}  // namespace

void CTransform::MakeIdentity() {
  M4 m;
  Identity(m);
  Store(m, matrix_);
  x_ = y_ = z_ = heading_ = pitch_ = roll_ = 0.0f;
}

void CTransform::MakeView(float a, float b, float c, float d) {
  view_[0] = a;
  view_[1] = b;
  view_[2] = c;
  view_[3] = d;
}

void CTransform::TransformPoint(const Point* in, Point* out) {
  if (!in || !out) return;
  M4 m;
  Load(matrix_, m);
  const float v[4] = {in->x, in->y, in->z, 1.0f};
  float r[4];
  // The point is the row vector (x, y, z, 1) times the matrix. After xyz({1, 2, 3}) on an
  // identity, row 3 is (1, 2, 3, 1), so (0, 0, 0) maps to (1, 2, 3).
  for (int c = 0; c < 4; ++c) r[c] = v[0] * m[0][c] + v[1] * m[1][c] + v[2] * m[2][c] + v[3] * m[3][c];
  const float s = 1.0f / r[3];  // w = 0 gives infinities or NaN, as IEEE arithmetic says
  *out = {r[0] * s, r[1] * s, r[2] * s};
}

// Replaces the whole matrix; x_, y_, z_ and the angles keep their earlier values, so the xyz and
// hpr getters do not reflect the new matrix.
void CTransform::matrix(const Matrix* m) {
  if (m) matrix_ = *m;
}

void CTransform::xyz(const Point* p) {
  if (!p) return;
  x_ = p->x;
  y_ = p->y;
  z_ = p->z;
  M4 t;
  Identity(t);
  // The translation sits in row 3 and is composed onto the matrix, so calling xyz({1, 0, 0}) twice
  // moves points by 2 in x while x() still reports 1.
  t[3][0] = x_;
  t[3][1] = y_;
  t[3][2] = z_;
  Compose(matrix_, t);
}

const Point* CTransform::xyz() {
  g_xyz = {x_, y_, z_};
  return &g_xyz;
}

void CTransform::hpr(const Vector* v) {
  if (!v) return;
  heading_ = v->x;
  pitch_ = v->y;
  roll_ = v->z;
  // Angles come in degrees. Heading turns about z, roll about y and pitch about x, composed as rz
  // x ry x rx. For heading 90, row 0 of rz is about (0, 1, 0, 0), so (1, 0, 0) maps to about (0,
  // 1, 0).
  const float h = heading_ * kDegToRad, p = pitch_ * kDegToRad, r = roll_ * kDegToRad;
  M4 rz, ry, rx;
  Identity(rz);
  Identity(ry);
  Identity(rx);
  rz[0][0] = std::cos(h), rz[0][1] = std::sin(h), rz[1][0] = -std::sin(h), rz[1][1] = std::cos(h);
  ry[0][0] = std::cos(r), ry[0][2] = -std::sin(r), ry[2][0] = std::sin(r), ry[2][2] = std::cos(r);
  rx[1][1] = std::cos(p), rx[1][2] = std::sin(p), rx[2][1] = -std::sin(p), rx[2][2] = std::cos(p);
  M4 step;
  Multiply(rz, ry, step);
  Multiply(step, rx, step);
  Compose(matrix_, step);
}

const Vector* CTransform::hpr() {
  g_hpr = {heading_, pitch_, roll_};
  return &g_hpr;
}

}  // namespace drelscene
