// The camera.
#include "display/camera.h"

#include <cstring>

#include "drel/core.h"

namespace drelgraphics::display {

using drel::InterfacePtr;
using drelscene::ITransform;

void CCamera::SetFOV(float a, float b) {
  fov_[0] = a;
  fov_[1] = b;
}

void CCamera::GetFOV(float* a, float* b) {
  if (a) *a = fov_[0];
  if (b) *b = fov_[1];
}

void CCamera::SetNearFar(float nearZ, float farZ) {
  nearFar_[0] = nearZ;
  nearFar_[1] = farZ;
}

void CCamera::GetNearFar(float* nearZ, float* farZ) {
  if (nearZ) *nearZ = nearFar_[0];
  if (farZ) *farZ = nearFar_[1];
}

void CCamera::MoveCamera(float dx, float dy, float dz) {
  position_.x += dx;
  position_.y += dy;
  position_.z += dz;
}

void CCamera::position(const drelscene::Point* p) {
  if (p) position_ = *p;
}

// Each set composes onto the transform's matrix, so the two transforms are
// built in opposite orders.
InterfacePtr<ITransform> CCamera::CameraToWorld() {
  InterfacePtr<ITransform> t = drel::CreateInstance<ITransform>("drelscene.Transform");
  if (!t) return {};
  const drelscene::Vector hpr{heading_, pitch_, roll_};
  t->xyz(&position_);
  t->hpr(&hpr);
  return t;
}

// Built in the opposite order (the negated angles, then the negated
// position), so its angles and position read back as set; its matrix is then
// the exact inverse of CameraToWorld's. Negated angles in the same rotation
// order undo one angle only: the rotation's inverse is its transpose.
InterfacePtr<ITransform> CCamera::WorldToCamera() {
  InterfacePtr<ITransform> t = drel::CreateInstance<ITransform>("drelscene.Transform");
  if (!t) return {};
  const drelscene::Vector hpr{-heading_, -pitch_, -roll_};
  const drelscene::Point xyz{-position_.x, -position_.y, -position_.z};
  t->hpr(&hpr);
  t->xyz(&xyz);
  InterfacePtr<ITransform> forward = CameraToWorld();
  const drelscene::Matrix* f = forward ? forward->matrix() : nullptr;
  if (!f) return t;
  // Row vectors: world = camera x R + p, so camera = (world - p) x R^T.
  const float r[3][3] = {{f->_11, f->_12, f->_13}, {f->_21, f->_22, f->_23}, {f->_31, f->_32, f->_33}};
  const float p[3] = {f->_41, f->_42, f->_43};
  float inv[4][4] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) inv[i][j] = r[j][i];
  for (int j = 0; j < 3; ++j) inv[3][j] = -(p[0] * inv[0][j] + p[1] * inv[1][j] + p[2] * inv[2][j]);
  inv[3][3] = 1.0f;
  drelscene::Matrix m;
  static_assert(sizeof(m) == sizeof(inv));
  std::memcpy(&m, inv, sizeof(m));
  t->matrix(&m);
  return t;
}

InterfacePtr<ICamera> NewCamera() {
  InterfacePtr<CCamera> camera = drel::DrelObject<CCamera>::Create();
  return InterfacePtr<ICamera>(camera.get());
}

}  // namespace drelgraphics::display
