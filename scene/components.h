// The scene module's own classes: transforms, scenes, iterators, the point
// collider and the scene manager.
#pragma once

#include <deque>

#include "drelscene/element_impl.h"
#include "drelscene/scene.h"

namespace drelscene {

// The constructor calls `MakeIdentity`, so a new transform starts as the identity. The inline
// setters for x, y, z, heading, pitch and roll store only their own field and leave `matrix_` as
// it is.
class CTransform : public ITransform {
 public:
  using Interfaces = drel::Interfaces<ITransform>;
  CTransform() { MakeIdentity(); }
  virtual ~CTransform() = default;

  void MakeIdentity() override;
  void MakeView(float a, float b, float c, float d) override;
  void MakeFrustrum(float, float, float, float, float, float) override {}
  void MakeOrtho(float, float, float, float, float, float) override {}
  void TransformPoint(const Point* in, Point* out) override;
  void matrix(const Matrix* m) override;
  const Matrix* matrix() override { return &matrix_; }
  void xyz(const Point* p) override;
  const Point* xyz() override;
  void hpr(const Vector* v) override;
  const Vector* hpr() override;
  void x(float v) override { x_ = v; }
  float x() override { return x_; }
  void y(float v) override { y_ = v; }
  float y() override { return y_; }
  void z(float v) override { z_ = v; }
  float z() override { return z_; }
  void heading(float v) override { heading_ = v; }
  float heading() override { return heading_; }
  void pitch(float v) override { pitch_ = v; }
  float pitch() override { return pitch_; }
  void roll(float v) override { roll_ = v; }
  float roll() override { return roll_; }

 private:
  // `matrix_` is zero-filled here and then set by the constructor's `MakeIdentity` call.
  Matrix matrix_{};
  float x_ = 0, y_ = 0, z_ = 0, heading_ = 0, pitch_ = 0, roll_ = 0;
  float view_[4] = {0, 0, 0, 0};
};

class CPointCollider : public IPointCollider {
 public:
  using Interfaces = drel::Interfaces<IPointCollider, ICollider>;
  virtual ~CPointCollider() = default;

  ColliderType type() override { return COLLIDE_POINT; }
  void threshold(float t) override { threshold_ = t; }
  float threshold() override { return threshold_; }
  void collideCallback(IColliderEvent* cb) override { callback_ = cb; }
  drel::InterfacePtr<IColliderEvent> collideCallback() override { return callback_; }
  void Collide(ISceneElement* element) override;
  // A null point is ignored, and the collider keeps the point it had.
  void point(const Point* p) override {
    if (p) point_ = *p;
  }
  // The pointer refers to the collider's own member and stays valid only while the collider lives.
  const Point* point() override { return &point_; }

 private:
  float threshold_ = 0.0f;
  Point point_{0, 0, 0};
  drel::InterfacePtr<IColliderEvent> callback_;
};

// The scene's top-level elements are kept in a `CElementSeq`. Its count of elements by identity
// lets a duplicate test cost the same however many elements the scene holds.
class CScene : public IScene {
 public:
  using Interfaces = drel::Interfaces<IScene>;
  virtual ~CScene() = default;
  bool Init();

  void AddElement(ISceneElement* element) override;
  void RemoveElement(ISceneElement* element) override;
  drel::InterfacePtr<ISceneIterator> Begin() override;
  drel::InterfacePtr<ICollider> CreatePointCollider(float x, float y, float z) override;

 private:
  drel::InterfacePtr<detail::CElementSeq> elements_;
};

// Depth-first, pre-order. An entry's `next` is the index of the next child
// to visit, or -1 while the element itself has not been returned.
class CSceneIterator : public ISceneIterator {
 public:
  using Interfaces = drel::Interfaces<ISceneIterator>;
  virtual ~CSceneIterator() = default;
  // `Push(root, -1)` starts a walk at `root`, which `NextElement` returns first. An entry whose
  // `next` is 2 resumes at that element's third child.
  void Push(ISceneElement* element, int32_t next);

  drel::InterfacePtr<ISceneElement> NextElement() override;

 private:
  struct Entry {
    // The element is held by reference, so an element removed from the graph during a walk stays
    // alive while its entry is on the stack.
    drel::InterfacePtr<ISceneElement> element;
    int32_t next;
  };
  bool OnPath(const void* id) const;
  std::deque<Entry> stack_;
  // Counts the changes of the stack, so that a step can tell whether a
  // script's code it called moved the walk on.
  uint64_t moves_ = 0;
};

// The manager has no state of its own: each of its methods is a factory that returns a scene, a
// sequence or an iterator.
class CSceneManager : public ISceneManager {
 public:
  using Interfaces = drel::Interfaces<ISceneManager>;
  virtual ~CSceneManager() = default;

  drel::InterfacePtr<IScene> CreateScene() override;
  drel::InterfacePtr<ISceneElementSeq> CreateElementSeq() override;
  drel::InterfacePtr<ISceneIterator> CreateIterator(ISceneElement* root) override;
};

// The module's component factory ("Transform", "SceneManager").
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);

}  // namespace drelscene
