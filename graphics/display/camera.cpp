// The camera.
#include "display/camera.h"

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

InterfacePtr<ITransform> CCamera::WorldToCamera() {
  InterfacePtr<ITransform> t = drel::CreateInstance<ITransform>("drelscene.Transform");
  if (!t) return {};
  const drelscene::Vector hpr{-heading_, -pitch_, -roll_};
  const drelscene::Point xyz{-position_.x, -position_.y, -position_.z};
  t->hpr(&hpr);
  t->xyz(&xyz);
  return t;
}

InterfacePtr<ICamera> NewCamera() {
  InterfacePtr<CCamera> camera = drel::DrelObject<CCamera>::Create();
  return InterfacePtr<ICamera>(camera.get());
}

}  // namespace drelgraphics::display
