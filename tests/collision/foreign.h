// A collider that is not one of the module's classes, as a script's would
// be: it says what kind it is, but has no shape the module can use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "colliders.h"

namespace drelcollisionlib {

class Foreign : public ICollider {
 public:
  using Interfaces = drel::Interfaces<ICollider>;
  const char* type() override { return kind.c_str(); }
  void ident(const char*) override {}
  const char* ident() override { return ""; }
  void callback(IColliderCallback*) override {}
  InterfacePtr<IColliderCallback> callback() override { return {}; }
  void velocity(const Point*) override {}
  const Point* velocity() override { return &v; }
  void tagData(int32_t) override {}
  int32_t tagData() override { return 0; }
  void mass(float) override {}
  float mass() override { return 0.0f; }
  void flags(int32_t) override {}
  int32_t flags() override { return 0; }
  bool TestIntersection(ICollider*) override { return false; }
  bool HandleCollisions(IColliderSeq* s, IColliderTree* t) override {
    if (log) log->push_back(name);
    seen.push_back({s, t});
    return false;
  }
  InterfacePtr<IBoxCollider> BoundingBox() override { return NewBoxCollider(Point{0, 0, 0}, Point{1, 1, 1}); }
  InterfacePtr<IBoxCollider> BigBoundingBox() override { return BoundingBox(); }
  std::string kind = "box";
  std::string name;
  std::vector<std::string>* log = nullptr;
  std::vector<std::pair<IColliderSeq*, IColliderTree*>> seen;
  Point v{};
};

}  // namespace drelcollisionlib
