// The collider classes, their common state and collision handling, the
// collider tree, the ray, the factory and the collision system.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drel/module.h"
#include "drel/seq.h"
#include "drelcollisionlib/collision.h"
#include "geometry/cl_object.h"
#include "geometry/cl_quadtree.h"

namespace drel {
class FailureCollector;
}  // namespace drel

namespace drelcollisionlib {

namespace tl = tl_collision_library;

class BroadPhase;

// Passes that keep a broad phase over their sequence may run this many at
// once (nested, as a callback may run a pass of its own, or on several
// threads); the ones beyond use none.
constexpr int kMaxIndexedPasses = 4;

// What every collider has in common, and the collision handling step. Owned
// by its collider, which outlives it.
class CCollider {
 public:
  CCollider(ICollider* owner, tl::ICollisionObject* shape) : owner_(owner), collisionObject_(shape) {}
  virtual ~CCollider() = default;
  virtual void ident(const char* text) { ident_ = text ? text : ""; }
  virtual const char* ident() { return ident_.c_str(); }
  virtual void callback(IColliderCallback* cb) { callback_ = cb; }
  virtual InterfacePtr<IColliderCallback> callback() { return callback_; }
  virtual bool TestIntersection(ICollider* other);
  virtual bool HandleCollisions(IColliderSeq* others, IColliderTree* tree) { return Handle(others, tree, nullptr); }
  virtual void velocity(const Point* v);
  virtual const Point* velocity();
  virtual void tagData(int32_t v) { tagData_ = v; }
  virtual int32_t tagData() { return tagData_; }
  virtual void mass(float m) { mass_ = m; }
  virtual float mass() { return mass_; }
  virtual void flags(int32_t f);
  virtual int32_t flags() { return flags_; }

  // The handling step; with a broad phase, the candidates of the sequence
  // come from it (the same ones that could touch, in the same order).
  bool Handle(IColliderSeq* others, IColliderTree* tree, BroadPhase* broad);
  // Tells the passes running that this collider's shape or velocity may
  // have changed.
  void Changed();
  // The flags as they were when the pass in `slot` last gathered its
  // candidates (`serial`).
  int32_t FlagsAtGather(int slot, uint64_t serial) const {
    return flagLog_[slot].serial == serial ? flagLog_[slot].flags : flags_;
  }
  // Keeps the flags as they are now for the pass in `slot`, unless it kept
  // them already since its gather `serial`.
  void KeepFlagsFor(int slot, uint64_t serial) {
    if (flagLog_[slot].serial != serial) flagLog_[slot] = FlagLog{serial, flags_};
  }
  tl::ICollisionObject* Shape() const { return collisionObject_; }
  ICollider* Owner() const { return owner_; }

 private:
  enum class Outcome { kNext, kFail };
  // One candidate of the step: the tests, the response and the callback,
  // whose failure goes to `failures`.
  Outcome Examine(ICollider* c, tl::ContactList& contacts, float& time, drel::FailureCollector& failures);

  ICollider* owner_;
  tl::ICollisionObject* collisionObject_;
  Point velocity_{0.0f, 0.0f, 0.0f};
  std::string ident_;
  InterfacePtr<IColliderCallback> callback_;
  int32_t tagData_ = 0;
  float mass_ = 0.0f;
  int32_t flags_ = 0;
  // Per running pass: the flags before their first change since that pass
  // last gathered candidates.
  struct FlagLog {
    uint64_t serial = 0;
    int32_t flags = 0;
  } flagLog_[kMaxIndexedPasses];
};

// The module's own collider classes: their common part and shape.
class NativeCollider {
 public:
  virtual CCollider* Common() = 0;

 protected:
  ~NativeCollider() = default;
};

// The shape object of a native collider, found by its kind text; null for a
// collider of any other class (a Python-implemented one) or kind.
tl::ICollisionObject* LookupCollisionObject(ICollider* collider);

// A new box collider with the given corners.
InterfacePtr<IBoxCollider> NewBoxCollider(const Point& min, const Point& max);

// The operations every collider class forwards to its CCollider.
template <class I, class Shape>
class CColliderBase : public I, public NativeCollider {
 public:
  CColliderBase() : common_(std::make_unique<CCollider>(this, &shape_)) {}
  ~CColliderBase() { common_.reset(); }

  void ident(const char* t) override { common_->ident(t); }
  const char* ident() override { return common_->ident(); }
  void callback(IColliderCallback* cb) override { common_->callback(cb); }
  InterfacePtr<IColliderCallback> callback() override { return common_->callback(); }
  void velocity(const Point* v) override { common_->velocity(v); }
  const Point* velocity() override { return common_->velocity(); }
  void tagData(int32_t v) override { common_->tagData(v); }
  int32_t tagData() override { return common_->tagData(); }
  void mass(float m) override { common_->mass(m); }
  float mass() override { return common_->mass(); }
  void flags(int32_t f) override { common_->flags(f); }
  int32_t flags() override { return common_->flags(); }
  bool TestIntersection(ICollider* other) override { return common_->TestIntersection(other); }
  bool HandleCollisions(IColliderSeq* others, IColliderTree* tree) override {
    return common_->HandleCollisions(others, tree);
  }
  // The bounding box grown by one step of the current velocity.
  InterfacePtr<IBoxCollider> BigBoundingBox() override;

  Shape* CollisionObject() { return &shape_; }
  CCollider* Common() override { return common_.get(); }

 protected:
  Shape shape_;
  std::unique_ptr<CCollider> common_;
};

template <class I, class Shape>
InterfacePtr<IBoxCollider> CColliderBase<I, Shape>::BigBoundingBox() {
  InterfacePtr<IBoxCollider> b = this->BoundingBox();
  if (!b) return {};
  Point v = *velocity();
  Point lo = *b->min(), hi = *b->max();
  float* vs[3] = {&v.x, &v.y, &v.z};
  float* los[3] = {&lo.x, &lo.y, &lo.z};
  float* his[3] = {&hi.x, &hi.y, &hi.z};
  for (int i = 0; i < 3; ++i) {
    if (*vs[i] > 0.0f) *his[i] = static_cast<float>(double(*his[i]) + *vs[i]);
    else *los[i] = static_cast<float>(double(*los[i]) + *vs[i]);
  }
  b->min(&lo);
  b->max(&hi);
  return b;
}

// Stored copy of a Point attribute: the shape's field is copied in on read.
inline void CopyPoint(Point& to, const tl::CL3DData& from) { to = Point{from.x, from.y, from.z}; }
inline void CopyPoint(tl::CL3DData& to, const Point& from) {
  to.x = from.x;
  to.y = from.y;
  to.z = from.z;
}

// A Point attribute over a shape field: the setter stores both, the getter
// refreshes the stored copy from the shape.
inline void SetPoint(Point& stored, tl::CL3DData& field, const Point* p) {
  if (!p) return;
  stored = *p;
  CopyPoint(field, *p);
}
inline const Point* GetPoint(Point& stored, const tl::CL3DData& field) {
  CopyPoint(stored, field);
  return &stored;
}

// Colliders given by their min and max corners (boxes, boards, goals).
template <class I, class Shape>
class CExtentCollider : public CColliderBase<I, Shape> {
 public:
  InterfacePtr<IBoxCollider> BoundingBox() override { return NewBoxCollider(min_, max_); }
  void min(const Point* p) override {
    SetPoint(min_, this->shape_.min, p);
    this->common_->Changed();
  }
  const Point* min() override { return GetPoint(min_, this->shape_.min); }
  void max(const Point* p) override {
    SetPoint(max_, this->shape_.max, p);
    this->common_->Changed();
  }
  const Point* max() override { return GetPoint(max_, this->shape_.max); }

 protected:
  Point min_{}, max_{};
};

// Colliders given by a centre and a radius (spheres, cylinders, rink corners).
template <class I, class Shape>
class CRoundCollider : public CColliderBase<I, Shape> {
 public:
  void center(const Point* p) override {
    SetPoint(center_, this->shape_.center, p);
    this->common_->Changed();
  }
  const Point* center() override { return GetPoint(center_, this->shape_.center); }
  void radius(float r) override {
    this->shape_.radius = r;
    this->common_->Changed();
  }
  float radius() override { return this->shape_.radius; }

 protected:
  Point center_{};
};

class CBoxCollider : public CExtentCollider<IBoxCollider, tl::CCollisionBox> {
 public:
  using Interfaces = drel::Interfaces<IBoxCollider, ICollider>;
  const char* type() override { return "box"; }
};

class CSphereCollider : public CRoundCollider<ISphereCollider, tl::CCollisionSphere> {
 public:
  using Interfaces = drel::Interfaces<ISphereCollider, ICollider>;
  const char* type() override { return "sphere"; }
  InterfacePtr<IBoxCollider> BoundingBox() override;
};

class CCylinderCollider : public CRoundCollider<ICylinderCollider, tl::CCollisionCylinderExt> {
 public:
  using Interfaces = drel::Interfaces<ICylinderCollider, ICollider>;
  const char* type() override { return "cylinder"; }
  InterfacePtr<IBoxCollider> BoundingBox() override;
  void height(float h) override {
    shape_.height = h;
    common_->Changed();
  }
  float height() override { return shape_.height; }
  // The shape's collision signal.
  void tagData(int32_t v) override { shape_.signal = v; }
  int32_t tagData() override { return shape_.signal; }
};

class CRinkCornerCollider : public CRoundCollider<IRinkCornerCollider, tl::CCollisionRinkCorner> {
 public:
  using Interfaces = drel::Interfaces<IRinkCornerCollider, ICollider>;
  const char* type() override { return "rink_corner"; }
  InterfacePtr<IBoxCollider> BoundingBox() override;
  void height(float h) override {
    shape_.height = h;
    common_->Changed();
  }
  float height() override { return shape_.height; }
  void orientation(RinkCornerOrientation_PY o) override { shape_.orientation = o; }
  RinkCornerOrientation_PY orientation() override { return static_cast<RinkCornerOrientation_PY>(shape_.orientation); }
};

class CBoardsCollider : public CExtentCollider<IBoardsCollider, tl::CCollisionBoards> {
 public:
  using Interfaces = drel::Interfaces<IBoardsCollider, ICollider>;
  const char* type() override { return "boards"; }
  void orientation(BoardsOrientation_PY o) override { shape_.orientation = o; }
  BoardsOrientation_PY orientation() override { return static_cast<BoardsOrientation_PY>(shape_.orientation); }
};

class CGoalCollider : public CExtentCollider<IGoalCollider, tl::CCollisionGoal> {
 public:
  using Interfaces = drel::Interfaces<IGoalCollider, ICollider>;
  const char* type() override { return "goal"; }
  void internalMin(const Point* p) override;
  const Point* internalMin() override;
  void internalMax(const Point* p) override;
  const Point* internalMax() override;
  void orientation(GoalOrientation_PY o) override { shape_.orientation = o; }
  GoalOrientation_PY orientation() override { return static_cast<GoalOrientation_PY>(shape_.orientation); }
  // The goal's collision signal.
  void tagData(int32_t v) override { shape_.signal = v; }
  int32_t tagData() override { return shape_.signal; }

 private:
  Point internalMin_{}, internalMax_{};
};

// The collider sequence; it counts its changes, so that a pass can tell
// whether the sequence still holds what it indexed.
class CColliderSeq : public drel::CInterfaceSeqImpl<CColliderSeq, IColliderSeq, ICollider> {
  using Base = drel::CInterfaceSeqImpl<CColliderSeq, IColliderSeq, ICollider>;

 public:
  bool SetItem(int32_t i, ICollider* e) override {
    ++version_;
    return Base::SetItem(i, e);
  }
  bool Insert(int32_t i, ICollider* e) override {
    ++version_;
    return Base::Insert(i, e);
  }
  bool Erase(int32_t i) override {
    ++version_;
    return Base::Erase(i);
  }
  bool ReplaceRange(uint32_t b, uint32_t e, IColliderSeq* other) override {
    ++version_;
    return Base::ReplaceRange(b, e, other);
  }
  void Resize(uint32_t n) override {
    ++version_;
    Base::Resize(n);
  }
  // The elements may be written through the pointer.
  ICollider** Lock() override {
    ++version_;
    return Base::Lock();
  }
  uint64_t Version() const { return version_; }
  const std::vector<ICollider*>& Items() const { return s_.items_; }

 private:
  uint64_t version_ = 0;
};

class CColliderTree : public IColliderTree {
 public:
  using Interfaces = drel::Interfaces<IColliderTree>;
  void ident(const char* t) override { ident_ = t ? t : ""; }
  const char* ident() override { return ident_.c_str(); }
  InterfacePtr<IColliderSeq> elements() override { return elements_; }
  const Point* min() override { return &min_; }
  const Point* max() override { return &max_; }
  bool Init(IColliderSeq* colliders) override;
  InterfacePtr<IColliderSeq> SelectObjectsInBounds(const Point* min, const Point* max) override;

 private:
  InterfacePtr<IColliderSeq> elements_;
  std::unique_ptr<tl::CLQuadTree> quadTree_;
  Point min_{1000000.0f, 1000000.0f, 1000000.0f};
  Point max_{0.0f, 0.0f, 0.0f};
  std::string ident_;
  std::map<tl::ICollisionObject*, InterfacePtr<ICollider>> colliderOf_;
};

class CRay : public IRay {
 public:
  using Interfaces = drel::Interfaces<IRay>;
  void position(const Point* p) override {
    if (p) position_ = *p;
  }
  const Point* position() override { return &position_; }
  void direction(const Point* p) override {
    if (p) direction_ = *p;
  }
  const Point* direction() override { return &direction_; }
  void callback(IRayCallback* cb) override { callback_ = cb; }
  InterfacePtr<IRayCallback> callback() override { return callback_; }
  bool TestIntersection(ICollider* collider, bool exact) override;
  void TestIntersections(IColliderSeq* colliders, bool exact) override;

 private:
  Point position_{}, direction_{};
  InterfacePtr<IRayCallback> callback_;
};

// Woo's ray-box test in double precision; points on faces count as hits.
bool RayBoxSlabTest(const Point& origin, const Point& dir, const Point& lo, const Point& hi);

class CColliderFactory : public IColliderFactory {
 public:
  using Interfaces = drel::Interfaces<IColliderFactory>;
  InterfacePtr<IBoxCollider> Box() override;
  InterfacePtr<ISphereCollider> Sphere() override;
  InterfacePtr<ICylinderCollider> Cylinder() override;
  InterfacePtr<IRinkCornerCollider> RinkCorner() override;
  InterfacePtr<IBoardsCollider> Boards() override;
  InterfacePtr<IGoalCollider> Goal() override;
  InterfacePtr<IColliderSeq> Sequence() override;
  InterfacePtr<IColliderTree> Tree() override;
  InterfacePtr<IRay> Ray() override;
};

class CCollisionSystem : public ICollisionSystem {
 public:
  using Interfaces = drel::Interfaces<ICollisionSystem>;
  CCollisionSystem();
  InterfacePtr<IColliderFactory> factory() override { return factory_; }
  // The pass; over the module's own sequences with a broad phase that gives
  // the same pairs in the same order as the direct pass.
  bool HandleCollisions(IColliderSeq* colliders, IColliderTree* tree) override;
  // The pass without a broad phase: every handling collider scans the
  // whole sequence.
  bool HandleCollisionsDirect(IColliderSeq* colliders, IColliderTree* tree);

 private:
  InterfacePtr<IColliderFactory> factory_;
};

// The module's component factory: "CollisionSystem".
drel::IObject* CreateComponent(const char* name, const drel::InterfaceId* iid);

}  // namespace drelcollisionlib
