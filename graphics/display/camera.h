// The camera that scene elements render through: it stores a render target,
// a position, three angles, a field-of-view pair and a near/far pair, and
// builds transforms from its position and angles.
#pragma once

#include "drelgraphics/camera.h"
#include "drelgraphics/display.h"
#include "drelscene/scene.h"

namespace drelgraphics::display {

class CCamera : public ICamera {
 public:
  using Interfaces = drel::Interfaces<ICamera>;

  void Render() override {}
  void SetFOV(float a, float b) override;
  void GetFOV(float* a, float* b) override;
  void SetNearFar(float nearZ, float farZ) override;
  void GetNearFar(float* nearZ, float* farZ) override;
  void MoveCamera(float dx, float dy, float dz) override;
  void position(const drelscene::Point* p) override;
  const drelscene::Point* position() override { return &position_; }
  void heading(float degrees) override { heading_ = degrees; }
  float heading() override { return heading_; }
  void pitch(float degrees) override { pitch_ = degrees; }
  float pitch() override { return pitch_; }
  void roll(float degrees) override { roll_ = degrees; }
  float roll() override { return roll_; }
  drel::InterfacePtr<drelscene::ITransform> CameraToWorld() override;
  drel::InterfacePtr<drelscene::ITransform> WorldToCamera() override;
  void target(IRenderTarget* target) override { target_ = target; }
  drel::InterfacePtr<IRenderTarget> target() override { return target_; }
  void scene(drelscene::ISceneElement*) override {}
  drel::InterfacePtr<drelscene::ISceneElement> scene() override { return {}; }

 private:
  drel::InterfacePtr<IRenderTarget> target_;
  // Everything starts at zero.
  drelscene::Point position_{0, 0, 0};
  float heading_ = 0, pitch_ = 0, roll_ = 0;
  float fov_[2] = {0, 0};
  float nearFar_[2] = {0, 0};
};

// A new camera with one reference, or null when memory runs out.
drel::InterfacePtr<ICamera> NewCamera();

}  // namespace drelgraphics::display
