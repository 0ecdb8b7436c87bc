// The interfaces of the drelcollisionlib module: colliders of the game's
// shapes, collider sequences and trees, rays, callbacks and the collision
// system. drelcollisionlib::ICollider is unrelated to drelscene::ICollider.
#pragma once

#include <cstdint>

#include "drel/seq.h"
#include "drelscene/geometry.h"

namespace drelcollisionlib {

using drel::InterfacePtr;
using drelscene::Point;

// The values are distinct powers of two, so several can be combined with | into the int32 that
// ICollider::flags takes.
enum CollisionFlags : int32_t {
  CF_STATIC_OBJECTS_ONLY = 1,
  CF_IGNORE_THIS_OBJECT = 2,
  CF_IGNORE_FLAGGED_OBJECTS = 4,
  CF_SIGNAL_ONLY = 8,
};
// Unlike CollisionFlags these are consecutive values with 0 for none, so one value names one
// signal rather than a set of bits.
enum CollisionSignals : int32_t { CS_NO_SIGNAL = 0, CS_GOAL_SCORED = 1, CS_DIRECT_COLLISION = 2 };
// The corner and boards orientations both run from 0 to 3 in the order listed; the goal
// orientation below has only 0 and 1.
enum RinkCornerOrientation_PY : int32_t { RC_ORIENT_NW = 0, RC_ORIENT_NE = 1, RC_ORIENT_SE = 2, RC_ORIENT_SW = 3 };
enum BoardsOrientation_PY : int32_t { BD_ORIENT_N = 0, BD_ORIENT_E = 1, BD_ORIENT_S = 2, BD_ORIENT_W = 3 };
enum GoalOrientation_PY : int32_t { GL_ORIENT_N = 0, GL_ORIENT_S = 1 };

// Declared ahead because ICollider's methods name the sequence, tree and box types defined after
// it, and IRayCallback names IRay.
struct ICollider;
struct IColliderSeq;
struct IColliderTree;
struct IBoxCollider;
struct IRay;

// Told of each collision: the handling collider, then the other one.
struct IColliderCallback : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.IColliderCallback");
  virtual void Callback(ICollider* collider, ICollider* other) = 0;
};

// A type() text of "box" is the only one that an exact ray test accepts. The collision system
// calls HandleCollisions for each non-native collider, or for every collider when the sequence is
// not the library's own. A non-exact ray test reads BoundingBox, and a null box or corner counts
// as a miss.
struct ICollider : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.ICollider");
  virtual const char* type() = 0;
  virtual void ident(const char* text) = 0;
  virtual const char* ident() = 0;
  virtual void callback(IColliderCallback* cb) = 0;
  virtual InterfacePtr<IColliderCallback> callback() = 0;
  virtual void velocity(const Point* v) = 0;
  virtual const Point* velocity() = 0;
  virtual void tagData(int32_t value) = 0;
  virtual int32_t tagData() = 0;
  virtual void mass(float value) = 0;
  virtual float mass() = 0;
  virtual void flags(int32_t value) = 0;
  virtual int32_t flags() = 0;
  virtual bool TestIntersection(ICollider* other) = 0;
  virtual bool HandleCollisions(IColliderSeq* others, IColliderTree* tree) = 0;
  virtual InterfacePtr<IBoxCollider> BoundingBox() = 0;
  virtual InterfacePtr<IBoxCollider> BigBoundingBox() = 0;
};

// Read by index: Size() gives the count as a uint32 and GetItem takes an int32 index. Insert at
// Size() appends, as the tree's query does.
struct IColliderSeq : drel::IInterfaceSeq<IColliderSeq, ICollider> {
  DREL_INTERFACE("drelcollisionlib.IColliderSeq");
};

// A ray test reads min as the low corner and max as the high corner on each axis, and a point on a
// face counts as inside the box.
struct IBoxCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.IBoxCollider");
  virtual void min(const Point* p) = 0;
  virtual const Point* min() = 0;
  virtual void max(const Point* p) = 0;
  virtual const Point* max() = 0;
};

struct ISphereCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.ISphereCollider");
  virtual void center(const Point* p) = 0;
  virtual const Point* center() = 0;
  virtual void radius(float r) = 0;
  virtual float radius() = 0;
};

struct ICylinderCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.ICylinderCollider");
  virtual void center(const Point* p) = 0;
  virtual const Point* center() = 0;
  virtual void radius(float r) = 0;
  virtual float radius() = 0;
  virtual void height(float h) = 0;
  virtual float height() = 0;
};

struct IRinkCornerCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.IRinkCornerCollider");
  virtual void center(const Point* p) = 0;
  virtual const Point* center() = 0;
  virtual void radius(float r) = 0;
  virtual float radius() = 0;
  virtual void height(float h) = 0;
  virtual float height() = 0;
  virtual void orientation(RinkCornerOrientation_PY o) = 0;
  virtual RinkCornerOrientation_PY orientation() = 0;
};

struct IBoardsCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.IBoardsCollider");
  virtual void min(const Point* p) = 0;
  virtual const Point* min() = 0;
  virtual void max(const Point* p) = 0;
  virtual const Point* max() = 0;
  virtual void orientation(BoardsOrientation_PY o) = 0;
  virtual BoardsOrientation_PY orientation() = 0;
};

struct IGoalCollider : ICollider {
  DREL_INTERFACE("drelcollisionlib.IGoalCollider");
  virtual void min(const Point* p) = 0;
  virtual const Point* min() = 0;
  virtual void max(const Point* p) = 0;
  virtual const Point* max() = 0;
  virtual void internalMin(const Point* p) = 0;
  virtual const Point* internalMin() = 0;
  virtual void internalMax(const Point* p) = 0;
  virtual const Point* internalMax() = 0;
  virtual void orientation(GoalOrientation_PY o) = 0;
  virtual GoalOrientation_PY orientation() = 0;
};

// The static colliders of a scene, sorted in a quadtree.
struct IColliderTree : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.IColliderTree");
  virtual void ident(const char* text) = 0;
  virtual const char* ident() = 0;
  virtual InterfacePtr<IColliderSeq> elements() = 0;
  virtual const Point* min() = 0;
  virtual const Point* max() = 0;
  virtual bool Init(IColliderSeq* colliders) = 0;
  // Only x and y of the corners reach the quadtree; z is not used. The result is a new sequence
  // that holds the found colliders in the order the quadtree returned them.
  virtual InterfacePtr<IColliderSeq> SelectObjectsInBounds(const Point* min, const Point* max) = 0;
};

// TestIntersections calls it once for each collider that tests as hit, passing the ray and that
// collider.
struct IRayCallback : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.IRayCallback");
  virtual void Callback(IRay* ray, ICollider* collider) = 0;
};

struct IRay : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.IRay");
  virtual void position(const Point* p) = 0;
  virtual const Point* position() = 0;
  virtual void direction(const Point* p) = 0;
  virtual const Point* direction() = 0;
  virtual void callback(IRayCallback* cb) = 0;
  virtual InterfacePtr<IRayCallback> callback() = 0;
  // With exact false the collider's bounding box is tested. With exact true only a collider whose
  // type is "box" can be hit, and it is tested against its own corners.
  virtual bool TestIntersection(ICollider* collider, bool exact) = 0;
  // Every collider is tested even when a test or callback raises; the first error is raised after
  // the loop.
  virtual void TestIntersections(IColliderSeq* colliders, bool exact) = 0;
};

// Each call makes a new object and queries it for the returned interface, so a result is null only
// when that query fails.
struct IColliderFactory : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.IColliderFactory");
  virtual InterfacePtr<IBoxCollider> Box() = 0;
  virtual InterfacePtr<ISphereCollider> Sphere() = 0;
  virtual InterfacePtr<ICylinderCollider> Cylinder() = 0;
  virtual InterfacePtr<IRinkCornerCollider> RinkCorner() = 0;
  virtual InterfacePtr<IBoardsCollider> Boards() = 0;
  virtual InterfacePtr<IGoalCollider> Goal() = 0;
  virtual InterfacePtr<IColliderSeq> Sequence() = 0;
  virtual InterfacePtr<IColliderTree> Tree() = 0;
  virtual InterfacePtr<IRay> Ray() = 0;
};

// The factory is made once, when the system is built. HandleCollisions returns true whenever it
// returns, and errors from colliders are raised only after every collider had its step.
struct ICollisionSystem : drel::IObject {
  DREL_INTERFACE("drelcollisionlib.ICollisionSystem");
  virtual InterfacePtr<IColliderFactory> factory() = 0;
  virtual bool HandleCollisions(IColliderSeq* colliders, IColliderTree* tree) = 0;
};

}  // namespace drelcollisionlib
