// The drelcollisionlib Python module: enums, interface types, the collider
// sequence and the Python-implemented forms of every interface.
#include "colliders.h"
#include "drel/pykit.h"
#include "drelscene/pyface.h"

// Each dotted name is the module name used in M() plus the name its Enum call registers, e.g.
// "drelcollisionlib" + "RinkCornerOrientation_PY". Renaming one side means renaming the other.
DREL_PY_NAME(drelcollisionlib::RinkCornerOrientation_PY, "drelcollisionlib.RinkCornerOrientation_PY");
DREL_PY_NAME(drelcollisionlib::BoardsOrientation_PY, "drelcollisionlib.BoardsOrientation_PY");
DREL_PY_NAME(drelcollisionlib::GoalOrientation_PY, "drelcollisionlib.GoalOrientation_PY");
DREL_PY_NAME(drelcollisionlib::CollisionSignals, "drelcollisionlib.CollisionSignals");
DREL_PY_NAME(drelcollisionlib::CollisionFlags, "drelcollisionlib.CollisionFlags");

namespace drelcollisionlib {

using drel::py::PyServer;

// The *_pyserver classes implement an interface in C++ by forwarding each method to a Python
// object. Methods go through Call with the Python name, and attributes go through Get and Set. The
// strings must equal the names registered in M().
class IColliderCallback_pyserver : public PyServer<IColliderCallback> {
 public:
  void Callback(ICollider* c, ICollider* o) override { Call<void>("Callback", c, o); }
};

// This is shared forwarding for ICollider and every derived collider interface. Because
// PyServer<I> is a dependent base, each Get, Set and Call needs this->template, or the names would
// not be found when the template is defined.
template <class I>
class ColliderServer : public PyServer<I> {
 public:
  // Only a getter is given, matching the read-only DREL_ATTR_RO for type in ColliderFace.
  const char* type() override { return this->template Get<const char*>("type"); }
  void ident(const char* t) override { this->Set("ident", t); }
  const char* ident() override { return this->template Get<const char*>("ident"); }
  void callback(IColliderCallback* cb) override { this->Set("callback", cb); }
  // The setter takes a raw pointer, while the getter returns whatever InterfacePtr the Python side
  // converts to.
  InterfacePtr<IColliderCallback> callback() override {
    return this->template Get<InterfacePtr<IColliderCallback>>("callback");
  }
  void velocity(const Point* v) override { this->Set("velocity", v); }
  const Point* velocity() override { return this->template Get<const Point*>("velocity"); }
  void tagData(int32_t v) override { this->Set("tagData", v); }
  int32_t tagData() override { return this->template Get<int32_t>("tagData"); }
  void mass(float v) override { this->Set("mass", v); }
  float mass() override { return this->template Get<float>("mass"); }
  void flags(int32_t v) override { this->Set("flags", v); }
  int32_t flags() override { return this->template Get<int32_t>("flags"); }
  // Arguments are passed to the Python method in declaration order, and its result is converted to
  // the C++ return type.
  bool TestIntersection(ICollider* o) override { return this->template Call<bool>("TestIntersection", o); }
  bool HandleCollisions(IColliderSeq* s, IColliderTree* t) override {
    return this->template Call<bool>("HandleCollisions", s, t);
  }
  InterfacePtr<IBoxCollider> BoundingBox() override {
    return this->template Call<InterfacePtr<IBoxCollider>>("BoundingBox");
  }
  InterfacePtr<IBoxCollider> BigBoundingBox() override {
    return this->template Call<InterfacePtr<IBoxCollider>>("BigBoundingBox");
  }
};

// Each use makes a setter and getter pair whose Python attribute name is the stringised C++ name;
// e.g. DREL_POINT_ATTR(min) forwards to "min". The this-> form lets the same macros work in
// ColliderServer subclasses and in direct PyServer subclasses.
#define DREL_POINT_ATTR(name)                                                        \
  void name(const Point* p) override { this->Set(#name, p); }                       \
  const Point* name() override { return this->template Get<const Point*>(#name); }
#define DREL_VALUE_ATTR(T, name)                                 \
  void name(T v) override { this->Set(#name, v); }              \
  T name() override { return this->template Get<T>(#name); }

// The plain collider adds nothing to the common forwarding.
class ICollider_pyserver : public ColliderServer<ICollider> {};
// The box, boards and goal servers each derive from ColliderServer on their own, so each repeats
// its min/max pair.
class IBoxCollider_pyserver : public ColliderServer<IBoxCollider> {
 public:
  DREL_POINT_ATTR(min)
  DREL_POINT_ATTR(max)
};
class ISphereCollider_pyserver : public ColliderServer<ISphereCollider> {
 public:
  DREL_POINT_ATTR(center)
  DREL_VALUE_ATTR(float, radius)
};
class ICylinderCollider_pyserver : public ColliderServer<ICylinderCollider> {
 public:
  DREL_POINT_ATTR(center)
  DREL_VALUE_ATTR(float, radius)
  DREL_VALUE_ATTR(float, height)
};
// Orientation is forwarded as the C++ enum type, whose Python name is bound at the top of the
// file.
class IRinkCornerCollider_pyserver : public ColliderServer<IRinkCornerCollider> {
 public:
  DREL_POINT_ATTR(center)
  DREL_VALUE_ATTR(float, radius)
  DREL_VALUE_ATTR(float, height)
  DREL_VALUE_ATTR(RinkCornerOrientation_PY, orientation)
};
class IBoardsCollider_pyserver : public ColliderServer<IBoardsCollider> {
 public:
  DREL_POINT_ATTR(min)
  DREL_POINT_ATTR(max)
  DREL_VALUE_ATTR(BoardsOrientation_PY, orientation)
};
class IGoalCollider_pyserver : public ColliderServer<IGoalCollider> {
 public:
  DREL_POINT_ATTR(min)
  DREL_POINT_ATTR(max)
  DREL_POINT_ATTR(internalMin)
  DREL_POINT_ATTR(internalMax)
  DREL_VALUE_ATTR(GoalOrientation_PY, orientation)
};

// This class derives from PyServer directly, and its base is not dependent, so plain Get, Set and
// Call resolve. Only ident has a setter, matching the read-only elements, min and max registered
// for IColliderTree.
class IColliderTree_pyserver : public PyServer<IColliderTree> {
 public:
  void ident(const char* t) override { Set("ident", t); }
  const char* ident() override { return Get<const char*>("ident"); }
  InterfacePtr<IColliderSeq> elements() override { return Get<InterfacePtr<IColliderSeq>>("elements"); }
  const Point* min() override { return Get<const Point*>("min"); }
  const Point* max() override { return Get<const Point*>("max"); }
  bool Init(IColliderSeq* s) override { return Call<bool>("Init", s); }
  InterfacePtr<IColliderSeq> SelectObjectsInBounds(const Point* lo, const Point* hi) override {
    return Call<InterfacePtr<IColliderSeq>>("SelectObjectsInBounds", lo, hi);
  }
};

class IRayCallback_pyserver : public PyServer<IRayCallback> {
 public:
  void Callback(IRay* r, ICollider* c) override { Call<void>("Callback", r, c); }
};

// Position and direction come from the point macro, which also works here outside ColliderServer
// because it calls through this->.
class IRay_pyserver : public PyServer<IRay> {
 public:
  DREL_POINT_ATTR(position)
  DREL_POINT_ATTR(direction)
  void callback(IRayCallback* cb) override { Set("callback", cb); }
  InterfacePtr<IRayCallback> callback() override { return Get<InterfacePtr<IRayCallback>>("callback"); }
  bool TestIntersection(ICollider* c, bool exact) override { return Call<bool>("TestIntersection", c, exact); }
  void TestIntersections(IColliderSeq* s, bool exact) override { Call<void>("TestIntersections", s, exact); }
};

// Only a getter for factory is given, matching its DREL_ATTR_RO registration.
class ICollisionSystem_pyserver : public PyServer<ICollisionSystem> {
 public:
  InterfacePtr<IColliderFactory> factory() override { return Get<InterfacePtr<IColliderFactory>>("factory"); }
  bool HandleCollisions(IColliderSeq* s, IColliderTree* t) override { return Call<bool>("HandleCollisions", s, t); }
};

// Each factory method calls the Python method of the same name with no arguments and converts what
// it returns to the typed interface pointer.
class IColliderFactory_pyserver : public PyServer<IColliderFactory> {
 public:
  InterfacePtr<IBoxCollider> Box() override { return Call<InterfacePtr<IBoxCollider>>("Box"); }
  InterfacePtr<ISphereCollider> Sphere() override { return Call<InterfacePtr<ISphereCollider>>("Sphere"); }
  InterfacePtr<ICylinderCollider> Cylinder() override { return Call<InterfacePtr<ICylinderCollider>>("Cylinder"); }
  InterfacePtr<IRinkCornerCollider> RinkCorner() override {
    return Call<InterfacePtr<IRinkCornerCollider>>("RinkCorner");
  }
  InterfacePtr<IBoardsCollider> Boards() override { return Call<InterfacePtr<IBoardsCollider>>("Boards"); }
  InterfacePtr<IGoalCollider> Goal() override { return Call<InterfacePtr<IGoalCollider>>("Goal"); }
  InterfacePtr<IColliderSeq> Sequence() override { return Call<InterfacePtr<IColliderSeq>>("Sequence"); }
  InterfacePtr<IColliderTree> Tree() override { return Call<InterfacePtr<IColliderTree>>("Tree"); }
  InterfacePtr<IRay> Ray() override { return Call<InterfacePtr<IRay>>("Ray"); }
};

namespace {

namespace py = drel::py;

// This adds the seven common collider attributes and returns the same definition, so Method and
// Server calls can follow in the chain. Only type is read-only. Only ICollider uses it; derived
// interfaces get these through Base.
template <class I>
py::InterfaceDef<I>& ColliderFace(py::InterfaceDef<I>& t) {
  return t.DREL_ATTR_RO(I, type)
      .DREL_ATTR(I, ident)
      .DREL_ATTR(I, callback)
      .DREL_ATTR(I, velocity)
      .DREL_ATTR(I, tagData)
      .DREL_ATTR(I, mass)
      .DREL_ATTR(I, flags);
}

// The module is built once, in the static's initialiser, and never destroyed, so every call
// returns the same object.
py::Module& M() {
  static py::Module* m = [] {
    auto* mod = new py::Module("drelcollisionlib");
    // Each Enum maps Python names to the C++ constants. The enum names here must equal the strings
    // given to DREL_PY_NAME at the top.
    mod->Enum("RinkCornerOrientation_PY", {{"RC_ORIENT_NW", RC_ORIENT_NW},
                                           {"RC_ORIENT_NE", RC_ORIENT_NE},
                                           {"RC_ORIENT_SE", RC_ORIENT_SE},
                                           {"RC_ORIENT_SW", RC_ORIENT_SW}});
    mod->Enum("BoardsOrientation_PY", {{"BD_ORIENT_N", BD_ORIENT_N},
                                       {"BD_ORIENT_E", BD_ORIENT_E},
                                       {"BD_ORIENT_S", BD_ORIENT_S},
                                       {"BD_ORIENT_W", BD_ORIENT_W}});
    mod->Enum("GoalOrientation_PY", {{"GL_ORIENT_N", GL_ORIENT_N}, {"GL_ORIENT_S", GL_ORIENT_S}});
    // CollisionSignals and CollisionFlags are exposed as named constants.
    mod->Enum("CollisionSignals",
              {{"CS_NO_SIGNAL", CS_NO_SIGNAL}, {"CS_GOAL_SCORED", CS_GOAL_SCORED}, {"CS_DIRECT_COLLISION", CS_DIRECT_COLLISION}});
    mod->Enum("CollisionFlags", {{"CF_STATIC_OBJECTS_ONLY", CF_STATIC_OBJECTS_ONLY},
                                 {"CF_IGNORE_THIS_OBJECT", CF_IGNORE_THIS_OBJECT},
                                 {"CF_IGNORE_FLAGGED_OBJECTS", CF_IGNORE_FLAGGED_OBJECTS},
                                 {"CF_SIGNAL_ONLY", CF_SIGNAL_ONLY}});
    // In each chain, Method binds a member function to a Python name, and Server names the class
    // used when Python code implements the interface.
    mod->Interface<IColliderCallback>("IColliderCallback")
        .Method<&IColliderCallback::Callback>("Callback")
        .Server<IColliderCallback_pyserver>();
    // ICollider gets its attributes from ColliderFace and its methods here. Derived interfaces
    // refer to it by the dotted name "drelcollisionlib.ICollider".
    ColliderFace(mod->Interface<ICollider>("ICollider"))
        .Method<&ICollider::TestIntersection>("TestIntersection")
        .Method<&ICollider::HandleCollisions>("HandleCollisions")
        .Method<&ICollider::BoundingBox>("BoundingBox")
        .Method<&ICollider::BigBoundingBox>("BigBoundingBox")
        .Server<ICollider_pyserver>();
    // IColliderSeq is registered as a sequence type with no Server, so no Python-implemented form
    // is declared for it.
    mod->Sequence<IColliderSeq>("IColliderSeq");
    // Each derived collider names its base by full dotted name and adds only its own attributes.
    // The seven common ones come from ICollider.
    mod->Interface<IBoxCollider>("IBoxCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(IBoxCollider, min)
        .DREL_ATTR(IBoxCollider, max)
        .Server<IBoxCollider_pyserver>();
    mod->Interface<ISphereCollider>("ISphereCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(ISphereCollider, center)
        .DREL_ATTR(ISphereCollider, radius)
        .Server<ISphereCollider_pyserver>();
    mod->Interface<ICylinderCollider>("ICylinderCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(ICylinderCollider, center)
        .DREL_ATTR(ICylinderCollider, radius)
        .DREL_ATTR(ICylinderCollider, height)
        .Server<ICylinderCollider_pyserver>();
    mod->Interface<IRinkCornerCollider>("IRinkCornerCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(IRinkCornerCollider, center)
        .DREL_ATTR(IRinkCornerCollider, radius)
        .DREL_ATTR(IRinkCornerCollider, height)
        .DREL_ATTR(IRinkCornerCollider, orientation)
        .Server<IRinkCornerCollider_pyserver>();
    mod->Interface<IBoardsCollider>("IBoardsCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(IBoardsCollider, min)
        .DREL_ATTR(IBoardsCollider, max)
        .DREL_ATTR(IBoardsCollider, orientation)
        .Server<IBoardsCollider_pyserver>();
    mod->Interface<IGoalCollider>("IGoalCollider")
        .Base("drelcollisionlib.ICollider")
        .DREL_ATTR(IGoalCollider, min)
        .DREL_ATTR(IGoalCollider, max)
        .DREL_ATTR(IGoalCollider, internalMin)
        .DREL_ATTR(IGoalCollider, internalMax)
        .DREL_ATTR(IGoalCollider, orientation)
        .Server<IGoalCollider_pyserver>();
    // Tree registers ident as writable and elements, min and max read-only, matching the setters
    // its pyserver gives.
    mod->Interface<IColliderTree>("IColliderTree")
        .Method<&IColliderTree::Init>("Init")
        .Method<&IColliderTree::SelectObjectsInBounds>("SelectObjectsInBounds")
        .DREL_ATTR(IColliderTree, ident)
        .DREL_ATTR_RO(IColliderTree, elements)
        .DREL_ATTR_RO(IColliderTree, min)
        .DREL_ATTR_RO(IColliderTree, max)
        .Server<IColliderTree_pyserver>();
    mod->Interface<IRayCallback>("IRayCallback")
        .Method<&IRayCallback::Callback>("Callback")
        .Server<IRayCallback_pyserver>();
    mod->Interface<IRay>("IRay")
        .Method<&IRay::TestIntersection>("TestIntersection")
        .Method<&IRay::TestIntersections>("TestIntersections")
        .DREL_ATTR(IRay, position)
        .DREL_ATTR(IRay, direction)
        .DREL_ATTR(IRay, callback)
        .Server<IRay_pyserver>();
    mod->Interface<ICollisionSystem>("ICollisionSystem")
        .Method<&ICollisionSystem::HandleCollisions>("HandleCollisions")
        .DREL_ATTR_RO(ICollisionSystem, factory)
        .Server<ICollisionSystem_pyserver>();
    // Each factory method is bound under the same name that IColliderFactory_pyserver forwards to.
    mod->Interface<IColliderFactory>("IColliderFactory")
        .Method<&IColliderFactory::Box>("Box")
        .Method<&IColliderFactory::Sphere>("Sphere")
        .Method<&IColliderFactory::Cylinder>("Cylinder")
        .Method<&IColliderFactory::RinkCorner>("RinkCorner")
        .Method<&IColliderFactory::Boards>("Boards")
        .Method<&IColliderFactory::Goal>("Goal")
        .Method<&IColliderFactory::Sequence>("Sequence")
        .Method<&IColliderFactory::Tree>("Tree")
        .Method<&IColliderFactory::Ray>("Ray")
        .Server<IColliderFactory_pyserver>();
    // The collision system is registered under the component name "CollisionSystem".
    mod->Component<ICollisionSystem>("CollisionSystem");
    return mod;
  }();
  return *m;
}

}  // namespace
}  // namespace drelcollisionlib

// The module is tied to M() and to CreateComponent, and the first call to M() here is what builds
// every definition above.
DREL_PY_MODULE(drelcollisionlib, drelcollisionlib::M(), drelcollisionlib::CreateComponent)
