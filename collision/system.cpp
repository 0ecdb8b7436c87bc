// The collider tree, the ray, the factory and the collision system.
#include <cmath>
#include <cstring>

#include "broadphase.h"
#include "colliders.h"
#include "drel/failures.h"

namespace drelcollisionlib {

// ---------------------------------------------------------------------------
// Collider tree

bool CColliderTree::Init(IColliderSeq* colliders) {
  // Cleared first, so an Init that stops with false leaves no quadtree and a null elements, and
  // SelectObjectsInBounds then returns an empty pointer.
  quadTree_.reset();
  elements_ = nullptr;
  // Keep the sequence alive while its colliders' type texts are read.
  InterfacePtr<IColliderSeq> seq(colliders);
  std::vector<tl::ICollisionObject*> shapes;
  if (seq) {
    const uint32_t n = seq->Size();
    for (uint32_t i = 0; i < n; ++i) {
      InterfacePtr<ICollider> c = seq->GetItem(static_cast<int32_t>(i));
      // Each collider must map to a collision object; the first one that does not ends Init with
      // false, with nothing built.
      tl::ICollisionObject* shape = LookupCollisionObject(c.get());
      if (!shape) return false;
      shapes.push_back(shape);
      // The reverse map lets query results, which are collision objects, be handed back as the
      // colliders they came from.
      colliderOf_[shape] = c;
    }
  }
  elements_ = seq;
  quadTree_ = std::make_unique<tl::CLQuadTree>(shapes);
  float* lo[3] = {&min_.x, &min_.y, &min_.z};
  float* hi[3] = {&max_.x, &max_.y, &max_.z};
  for (int a = 0; a < 3; ++a) {
    // Starting bounds of 1000000 and 0 mean that with no shapes min reads 1000000 and max reads 0
    // on every axis, and a max below 0 is reported as 0.
    int mn = 1000000, mx = 0;
    for (tl::ICollisionObject* s : shapes) {
      tl::CLBoundingBox b = s->GetBoundingBox();
      mn = std::min(mn, tl::TruncToInt(b.min[a]));
      mx = std::max(mx, tl::TruncToInt(b.max[a]));
    }
    *lo[a] = static_cast<float>(mn);
    *hi[a] = static_cast<float>(mx);
  }
  return true;
}

InterfacePtr<IColliderSeq> CColliderTree::SelectObjectsInBounds(const Point* min, const Point* max) {
  if (!quadTree_ || !min || !max) return {};
  tl::CLBoundingBox area;
  area.SetMinXY(tl::TruncToInt(min->x), tl::TruncToInt(min->y));
  area.SetMaxXY(tl::TruncToInt(max->x), tl::TruncToInt(max->y));
  std::vector<tl::ICollisionObject*> found;
  quadTree_->Query(area, found);
  InterfacePtr<IColliderSeq> out = drel::DrelObject<CColliderSeq>::Create();
  if (!out) return {};
  for (tl::ICollisionObject* s : found) {
    auto it = colliderOf_.find(s);
    // Found shapes with no entry in colliderOf_ are skipped; the rest are appended in the
    // quadtree's order.
    if (it != colliderOf_.end()) out->Insert(static_cast<int32_t>(out->Size()), it->second.get());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Ray

bool RayBoxSlabTest(const Point& origin, const Point& dir, const Point& lo, const Point& hi) {
  const double o[3] = {origin.x, origin.y, origin.z};
  const double d[3] = {dir.x, dir.y, dir.z};
  const double l[3] = {lo.x, lo.y, lo.z};
  const double h[3] = {hi.x, hi.y, hi.z};
  // A NaN anywhere meets nothing (the comparisons below would otherwise
  // take a NaN coordinate for one inside the box).
  for (int i = 0; i < 3; ++i)
    if (std::isnan(o[i]) || std::isnan(d[i]) || std::isnan(l[i]) || std::isnan(h[i])) return false;
  // An origin inside the box on every axis is a hit at once, whatever the direction.
  bool inside = true;
  bool middle[3];
  double plane[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < 3; ++i) {
    middle[i] = false;
    // For each axis on which the origin lies outside the box, the candidate plane is the face on
    // the origin's side.
    if (o[i] < l[i]) {
      plane[i] = l[i];
      inside = false;
    } else if (o[i] > h[i]) {
      plane[i] = h[i];
      inside = false;
    } else {
      middle[i] = true;
    }
  }
  if (inside) return true;
  double t[3];
  // This is the distance to that face along the ray. Axes where the origin lies between the faces,
  // or where the ray does not move, get -1 so they are never chosen.
  for (int i = 0; i < 3; ++i) t[i] = (!middle[i] && d[i] != 0.0) ? (plane[i] - o[i]) / d[i] : -1.0;
  // The largest distance belongs to the face crossed last, where the ray enters. Example: origin
  // (-2, 0.5, 0.5), direction (1, 0, 0), box 0..1 on each axis: t is (2, -1, -1), so x wins with t
  // = 2.
  int which = 0;
  if (t[which] < t[1]) which = 1;
  if (t[which] < t[2]) which = 2;
  // A negative largest distance means the box lies behind the origin, or that no axis gave a
  // plane.
  if (t[which] < 0.0) return false;
  for (int i = 0; i < 3; ++i) {
    if (i == which) continue;
    // At the entry distance the other two coordinates must lie within the box; in the example y
    // and z are 0.5, so the ray hits.
    double c = o[i] + t[which] * d[i];
    if (c < l[i] || c > h[i]) return false;
  }
  return true;
}

bool CRay::TestIntersection(ICollider* collider, bool exact) {
  // A null collider, box or corner counts as a miss, not an error.
  if (!collider) return false;
  if (!exact) {
    InterfacePtr<IBoxCollider> b = collider->BoundingBox();
    if (!b) return false;
    const Point* lo = b->min();
    const Point* hi = b->max();
    return lo && hi && RayBoxSlabTest(position_, direction_, *lo, *hi);
  }
  const char* kind = collider->type();
  // The exact test knows only box colliders; any other type text, or none, is a miss.
  if (!kind || std::strcmp(kind, "box") != 0) return false;
  InterfacePtr<IBoxCollider> b = drel::Query<IBoxCollider>(collider);
  if (!b) return false;
  const Point* lo = b->min();
  if (!lo) return false;
  Point l = *lo;
  const Point* hi = b->max();
  return hi && RayBoxSlabTest(position_, direction_, l, *hi);
}

void CRay::TestIntersections(IColliderSeq* colliders, bool exact) {
  // The sequence and this ray are held for the whole loop, so a callback that lets go of them does
  // not end them while they are in use.
  InterfacePtr<IColliderSeq> seq(colliders);
  InterfacePtr<IRay> self(this);
  if (!seq) return;
  // A test or callback that raises costs the other colliders nothing: the
  // first error is raised once every one was tested.
  drel::FailureCollector failures;
  const uint32_t n = seq->Size();
  for (uint32_t i = 0; i < n; ++i) {
    // Elements that the callback removed are past the end: none is visited.
    InterfacePtr<ICollider> c = seq->GetItem(static_cast<int32_t>(i));
    if (!c) continue;
    bool hit = false;
    // Each failure is recorded against the object that raised it, and the loop goes on to the next
    // collider.
    failures.Run([&] { hit = TestIntersection(c.get(), exact); }, c.get());
    if (!hit) continue;
    // The callback is read afresh for each hit, so one that a callback installs applies from the
    // next hit on. With none set, a hit is only tested.
    if (InterfacePtr<IRayCallback> cb = callback_) failures.Run([&] { cb->Callback(this, c.get()); }, cb.get());
  }
  failures.Rethrow();
}

// ---------------------------------------------------------------------------
// Factory and system

namespace {
// Creates a C and queries it for I; the result is null when C does not serve I.
template <class I, class C>
InterfacePtr<I> Make() {
  return drel::Query<I>(drel::DrelObject<C>::Create());
}
}  // namespace

InterfacePtr<IBoxCollider> CColliderFactory::Box() { return Make<IBoxCollider, CBoxCollider>(); }
InterfacePtr<ISphereCollider> CColliderFactory::Sphere() { return Make<ISphereCollider, CSphereCollider>(); }
InterfacePtr<ICylinderCollider> CColliderFactory::Cylinder() { return Make<ICylinderCollider, CCylinderCollider>(); }
InterfacePtr<IRinkCornerCollider> CColliderFactory::RinkCorner() {
  return Make<IRinkCornerCollider, CRinkCornerCollider>();
}
InterfacePtr<IBoardsCollider> CColliderFactory::Boards() { return Make<IBoardsCollider, CBoardsCollider>(); }
InterfacePtr<IGoalCollider> CColliderFactory::Goal() { return Make<IGoalCollider, CGoalCollider>(); }
InterfacePtr<IColliderSeq> CColliderFactory::Sequence() { return Make<IColliderSeq, CColliderSeq>(); }
InterfacePtr<IColliderTree> CColliderFactory::Tree() { return Make<IColliderTree, CColliderTree>(); }
InterfacePtr<IRay> CColliderFactory::Ray() { return Make<IRay, CRay>(); }

CCollisionSystem::CCollisionSystem() : factory_(Make<IColliderFactory, CColliderFactory>()) {}

bool CCollisionSystem::HandleCollisions(IColliderSeq* colliders, IColliderTree* tree) {
  // Only the library's own sequence gets the broad phase; any other sequence is handled collider
  // by collider through HandleCollisionsDirect.
  auto* own = dynamic_cast<CColliderSeq*>(colliders);
  if (!own) return HandleCollisionsDirect(colliders, tree);
  InterfacePtr<IColliderSeq> seq(colliders);
  InterfacePtr<IColliderTree> keepTree(tree);
  // One broad phase is built per call over the whole sequence and shared by every native
  // collider's step.
  BroadPhase broad(own);
  // A collider whose step raises costs the others nothing: the first error
  // is raised once every collider had its step.
  drel::FailureCollector failures;
  // Size is read on each pass, so a step that adds or removes colliders changes how far the loop
  // goes.
  for (uint32_t i = 0; i < seq->Size(); ++i) {
    InterfacePtr<ICollider> c = seq->GetItem(static_cast<int32_t>(i));
    if (!c) continue;
    failures.Run(
        [&] {
          // Native colliders step through their common part with the broad phase; others step
          // through their own HandleCollisions.
          if (auto* native = dynamic_cast<NativeCollider*>(c.get()))
            native->Common()->Handle(seq.get(), tree, &broad);
          else
            c->HandleCollisions(seq.get(), tree);
        },
        c.get());
  }
  failures.Rethrow();
  return true;
}

bool CCollisionSystem::HandleCollisionsDirect(IColliderSeq* colliders, IColliderTree* tree) {
  InterfacePtr<IColliderSeq> seq(colliders);
  InterfacePtr<IColliderTree> keepTree(tree);
  // A null sequence handles nothing and still reports true.
  if (!seq) return true;
  drel::FailureCollector failures;
  for (uint32_t i = 0; i < seq->Size(); ++i) {
    InterfacePtr<ICollider> c = seq->GetItem(static_cast<int32_t>(i));
    if (c) failures.Run([&] { c->HandleCollisions(seq.get(), tree); }, c.get());
  }
  failures.Rethrow();
  return true;
}

namespace {
// The component name maps to a maker that serves one instance of the system.
const drel::ComponentEntry kComponents[] = {
    {"CollisionSystem", &drel::MakeSingletonComponent<CCollisionSystem>},
};
}  // namespace

// Looks the name up in kComponents and hands back the object for the requested interface.
drel::IObject* CreateComponent(const char* name, const drel::InterfaceId* iid) {
  return drel::CreateFromTable(kComponents, name, iid);
}

}  // namespace drelcollisionlib
