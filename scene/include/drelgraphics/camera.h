// The graphics module's camera. It lives beside the scene module's headers
// because ISceneElement::Render takes one; the camera only stores what it is
// given and builds transforms, so nothing here needs the display side.
#pragma once

#include "drel/core.h"
#include "drelscene/geometry.h"

namespace drelscene {
struct ISceneElement;
}

namespace drelgraphics {

struct IRenderTarget;

// What scene elements render through: elements take the camera's render
// target and queue their images on it. Made by IGraphicsSystem::CreateCamera.
struct ICamera : drel::IObject {
  DREL_INTERFACE("drelgraphics.ICamera");
  virtual void Render() = 0;
  virtual void SetFOV(float a, float b) = 0;
  virtual void GetFOV(float* a, float* b) = 0;
  virtual void SetNearFar(float nearZ, float farZ) = 0;
  virtual void GetNearFar(float* nearZ, float* farZ) = 0;
  virtual void MoveCamera(float dx, float dy, float dz) = 0;
  virtual void position(const drelscene::Point* p) = 0;
  virtual const drelscene::Point* position() = 0;
  virtual void heading(float degrees) = 0;
  virtual float heading() = 0;
  virtual void pitch(float degrees) = 0;
  virtual float pitch() = 0;
  virtual void roll(float degrees) = 0;
  virtual float roll() = 0;
  virtual drel::InterfacePtr<drelscene::ITransform> CameraToWorld() = 0;
  virtual drel::InterfacePtr<drelscene::ITransform> WorldToCamera() = 0;
  // Holds a reference to the target.
  virtual void target(IRenderTarget* target) = 0;
  virtual drel::InterfacePtr<IRenderTarget> target() = 0;
  // The native camera ignores the scene and reads back null.
  virtual void scene(drelscene::ISceneElement* element) = 0;
  virtual drel::InterfacePtr<drelscene::ISceneElement> scene() = 0;

 protected:
  virtual ~ICamera() = default;
};

}  // namespace drelgraphics
