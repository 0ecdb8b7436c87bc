// Collider common state, the collision handling step and the six colliders.
#include <cstring>
#include <vector>

#include "broadphase.h"
#include "colliders.h"
#include "drel/failures.h"

namespace drelcollisionlib {

// ---------------------------------------------------------------------------
// Shape lookup

namespace {
template <class C>
tl::ICollisionObject* ShapeOf(ICollider* c) {
  auto* native = dynamic_cast<C*>(c);
  return native ? native->CollisionObject() : nullptr;
}
}  // namespace

tl::ICollisionObject* LookupCollisionObject(ICollider* c) {
  if (!c) return nullptr;
  const char* kind = c->type();
  if (!kind) return nullptr;
  if (std::strcmp(kind, "box") == 0) return ShapeOf<CBoxCollider>(c);
  if (std::strcmp(kind, "cylinder") == 0) return ShapeOf<CCylinderCollider>(c);
  if (std::strcmp(kind, "sphere") == 0) return ShapeOf<CSphereCollider>(c);
  if (std::strcmp(kind, "rink_corner") == 0) return ShapeOf<CRinkCornerCollider>(c);
  if (std::strcmp(kind, "boards") == 0) return ShapeOf<CBoardsCollider>(c);
  if (std::strcmp(kind, "goal") == 0) return ShapeOf<CGoalCollider>(c);
  return nullptr;
}

// ---------------------------------------------------------------------------
// CCollider

void CCollider::velocity(const Point* v) {
  if (!v) return;
  velocity_ = *v;
  CopyPoint(collisionObject_->velocity, *v);
  Changed();
}

const Point* CCollider::velocity() {
  CopyPoint(velocity_, collisionObject_->velocity);
  return &velocity_;
}

void CCollider::flags(int32_t f) {
  // Passes that gathered candidates before this change read the old value.
  if (BroadPhase::Running()) BroadPhase::NoteFlags(this);
  flags_ = f;
}

void CCollider::Changed() {
  if (BroadPhase::Running()) BroadPhase::NoteChanged(this);
}

bool CCollider::TestIntersection(ICollider* other) {
  tl::ICollisionObject* o = LookupCollisionObject(other);
  if (!o) return false;
  tl::CLDistance3D d;
  return collisionObject_->Intersects(*o, d);
}

CCollider::Outcome CCollider::Examine(ICollider* c, tl::ContactList& contacts, float& time,
                                      drel::FailureCollector& failures) {
  tl::ICollisionObject* S = collisionObject_;
  if (c->GetIdentity() == owner_->GetIdentity()) return Outcome::kNext;
  if (!(c->mass() >= mass_)) return Outcome::kNext;
  tl::ICollisionObject* O = LookupCollisionObject(c);
  if (!O) return Outcome::kNext;
  tl::CLDistance3D d;
  if (!S->Intersects(*O, d)) return Outcome::kNext;
  // From here on the shape may move (even the approach test may place it):
  // the passes running hear of it before the script does, and only when it
  // did, so that a candidate that moves nothing costs them no search.
  const Footprint before = FootprintOf(*S);
  const auto settle = [&] {
    if (!(FootprintOf(*S) == before)) Changed();
  };
  if (!S->IsApproaching(*O, d)) {
    settle();
    return Outcome::kNext;
  }
  // The callback is held for the call: the script may replace it inside it.
  // What it raises waits for the end of the step; the contact is still due.
  const auto tell = [&] {
    if (InterfacePtr<IColliderCallback> cb = callback_) failures.Run([&] { cb->Callback(owner_, c); }, cb.get());
  };
  if (c->flags() & CF_SIGNAL_ONLY) {
    settle();
    tell();
    return Outcome::kNext;
  }
  const bool responded = S->Respond(*O, d, time) && S->RewindToContact(*O, d, time);
  settle();
  if (!responded) return Outcome::kFail;
  tell();
  if (!tl::ContainsSameObject(contacts, *O)) contacts.push_back(O);
  return Outcome::kNext;
}

bool CCollider::Handle(IColliderSeq* others, IColliderTree* tree, BroadPhase* broad) {
  // The callback may drop the script's references to this collider, the
  // sequence or the tree: all stay alive until the pass ends.
  InterfacePtr<ICollider> self(owner_);
  InterfacePtr<IColliderSeq> keepOthers(others);
  InterfacePtr<IColliderTree> keepTree(tree);
  tl::ICollisionObject* S = collisionObject_;

  // A script that raises (a callback, a script collider's attribute, a
  // script tree) costs the other candidates nothing: the step examines
  // every one and resolves its contacts, then raises the first error.
  drel::FailureCollector failures;
  std::vector<InterfacePtr<ICollider>> candidates;
  tl::ContactList contacts;
  float time = 0.0f;

  InterfacePtr<IColliderSeq> near;
  if (tree) {
    tl::CLBoundingBox swept = S->GetSweptBoundingBox();
    Point lo{swept.min.x, swept.min.y, swept.min.z};
    Point hi{swept.max.x, swept.max.y, swept.max.z};
    failures.Run([&] { near = tree->SelectObjectsInBounds(&lo, &hi); }, tree);
  }
  auto gather = [&](IColliderSeq* seq) {
    for (uint32_t i = 0; i < seq->Size(); ++i) {
      InterfacePtr<ICollider> c = seq->GetItem(static_cast<int32_t>(i));
      if (!c) continue;
      // A candidate whose flags raise is left out.
      failures.Run(
          [&] {
            if ((c->flags() & CF_IGNORE_THIS_OBJECT) && (flags_ & CF_IGNORE_FLAGGED_OBJECTS)) return;
            candidates.push_back(c);
          },
          c.get());
    }
  };
  if (near) gather(near.get());
  bool indexed = false;
  if (others && !(flags_ & CF_STATIC_OBJECTS_ONLY)) {
    indexed = broad && broad->Begin(this, others, flags_);
    if (!indexed) gather(others);
  }

  Outcome outcome = Outcome::kNext;
  const auto examine = [&](ICollider* c) {
    failures.Run([&] { outcome = Examine(c, contacts, time, failures); }, c);
    return outcome != Outcome::kFail;
  };
  bool ok = true;
  for (const InterfacePtr<ICollider>& c : candidates)
    if (!(ok = examine(c.get()))) break;
  if (ok && indexed) {
    while (InterfacePtr<ICollider> c = broad->Next())
      if (!(ok = examine(c.get()))) break;
  }
  // A failed response ends the step without resolving its contacts.
  if (ok && !contacts.empty()) {
    S->ResolveContacts(contacts, time, true);
    Changed();
  }
  failures.Rethrow();
  return ok;
}

// ---------------------------------------------------------------------------
// Colliders

InterfacePtr<IBoxCollider> NewBoxCollider(const Point& min, const Point& max) {
  InterfacePtr<CBoxCollider> b = drel::DrelObject<CBoxCollider>::Create();
  if (!b) return {};
  b->min(&min);
  b->max(&max);
  return drel::Query<IBoxCollider>(b);
}

namespace {
Point Offset(const Point& c, float dx, float dy, float dz) {
  return Point{tl::RoundToFloat(double(c.x) + dx), tl::RoundToFloat(double(c.y) + dy),
               tl::RoundToFloat(double(c.z) + dz)};
}
}  // namespace

void CGoalCollider::internalMin(const Point* p) { SetPoint(internalMin_, shape_.internalMin, p); }
const Point* CGoalCollider::internalMin() { return GetPoint(internalMin_, shape_.internalMin); }
void CGoalCollider::internalMax(const Point* p) { SetPoint(internalMax_, shape_.internalMax, p); }
const Point* CGoalCollider::internalMax() { return GetPoint(internalMax_, shape_.internalMax); }

InterfacePtr<IBoxCollider> CSphereCollider::BoundingBox() {
  float r = radius();
  return NewBoxCollider(Offset(center_, -r, -r, -r), Offset(center_, r, r, r));
}

InterfacePtr<IBoxCollider> CCylinderCollider::BoundingBox() {
  float r = radius(), h = height();
  return NewBoxCollider(Offset(center_, -r, -r, 0.0f), Offset(center_, r, r, h));
}

InterfacePtr<IBoxCollider> CRinkCornerCollider::BoundingBox() {
  Point c = *center();
  float r = radius(), h = height();
  switch (orientation()) {
    case RC_ORIENT_NW: return NewBoxCollider(Offset(c, -r, -r, 0.0f), Offset(c, 0.0f, 0.0f, h));
    case RC_ORIENT_NE: return NewBoxCollider(Offset(c, 0.0f, -r, 0.0f), Offset(c, r, 0.0f, h));
    case RC_ORIENT_SE: return NewBoxCollider(Offset(c, 0.0f, 0.0f, 0.0f), Offset(c, r, r, h));
    case RC_ORIENT_SW: return NewBoxCollider(Offset(c, -r, 0.0f, 0.0f), Offset(c, 0.0f, r, h));
  }
  // An orientation outside the four quarters: the whole circle's square.
  return NewBoxCollider(Offset(c, -r, -r, 0.0f), Offset(c, r, r, h));
}

}  // namespace drelcollisionlib
