// Colliders, collision handling, trees, rays and the collision system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "colliders.h"
#include "foreign.h"

using namespace drelcollisionlib;
using drel::DrelObject;
using drel::InterfacePtr;

namespace {

class Recorder : public IColliderCallback {
 public:
  using Interfaces = drel::Interfaces<IColliderCallback>;
  void Callback(ICollider* c, ICollider* o) override {
    calls.push_back({c, o});
    if (onCall) onCall(c, o);
  }
  std::vector<std::pair<ICollider*, ICollider*>> calls;
  std::function<void(ICollider*, ICollider*)> onCall;
};


struct Fixture : ::testing::Test {
  InterfacePtr<IColliderFactory> f = drel::Query<IColliderFactory>(DrelObject<CColliderFactory>::Create());

  InterfacePtr<IBoxCollider> Box(Point lo, Point hi) {
    auto b = f->Box();
    b->min(&lo);
    b->max(&hi);
    return b;
  }
  InterfacePtr<ISphereCollider> Sphere(Point c, float r, Point v) {
    auto s = f->Sphere();
    s->center(&c);
    s->radius(r);
    s->velocity(&v);
    return s;
  }
  InterfacePtr<IColliderSeq> Seq(std::initializer_list<ICollider*> items) {
    auto s = f->Sequence();
    for (ICollider* c : items) s->Insert(static_cast<int32_t>(s->Size()), c);
    return s;
  }
};

void ExpectPoint(const Point* p, float x, float y, float z) {
  ASSERT_NE(p, nullptr);
  EXPECT_FLOAT_EQ(p->x, x);
  EXPECT_FLOAT_EQ(p->y, y);
  EXPECT_FLOAT_EQ(p->z, z);
}

}  // namespace

using Colliders = Fixture;

TEST_F(Colliders, KindTextsAndInterfaces) {
  EXPECT_STREQ(f->Box()->type(), "box");
  EXPECT_STREQ(f->Sphere()->type(), "sphere");
  EXPECT_STREQ(f->Cylinder()->type(), "cylinder");
  EXPECT_STREQ(f->RinkCorner()->type(), "rink_corner");
  EXPECT_STREQ(f->Boards()->type(), "boards");
  EXPECT_STREQ(f->Goal()->type(), "goal");
  EXPECT_FALSE(drel::Query<IBoxCollider>(f->Boards()));
  EXPECT_FALSE(drel::Query<IBoxCollider>(f->Goal()));
  EXPECT_TRUE(drel::Query<ICollider>(f->Boards()));
  EXPECT_TRUE(drel::Query<drel::IObject>(f->Goal()));
}

TEST_F(Colliders, BoundingBoxes) {
  auto box = f->Box();
  auto b = box->BoundingBox();
  ExpectPoint(b->min(), 0, 0, 0);
  ExpectPoint(b->max(), 0, 0, 0);
  box = Box({1, 2, 3}, {4, 5, 6});
  b = box->BoundingBox();
  ExpectPoint(b->min(), 1, 2, 3);
  ExpectPoint(b->max(), 4, 5, 6);
  b = box->BigBoundingBox();
  ExpectPoint(b->min(), 1, 2, 3);
  ExpectPoint(b->max(), 4, 5, 6);
  Point v{-1, 2, 0};
  box->velocity(&v);
  b = box->BigBoundingBox();
  ExpectPoint(b->min(), 0, 2, 3);
  ExpectPoint(b->max(), 4, 7, 6);

  auto s = Sphere({10, 10, 0}, 2, {0, 0, 0});
  ExpectPoint(s->BoundingBox()->min(), 8, 8, -2);
  ExpectPoint(s->BoundingBox()->max(), 12, 12, 2);
  auto c = f->Cylinder();
  Point cc{10, 10, 0};
  c->center(&cc);
  c->radius(2);
  c->height(5);
  ExpectPoint(c->BoundingBox()->min(), 8, 8, 0);
  ExpectPoint(c->BoundingBox()->max(), 12, 12, 5);

  struct Corner {
    RinkCornerOrientation_PY o;
    Point lo, hi;
  } corners[] = {
      {RC_ORIENT_NW, {-10, -10, 0}, {0, 0, 1}},
      {RC_ORIENT_NE, {0, -10, 0}, {10, 0, 1}},
      {RC_ORIENT_SE, {0, 0, 0}, {10, 10, 1}},
      {RC_ORIENT_SW, {-10, 0, 0}, {0, 10, 1}},
      {static_cast<RinkCornerOrientation_PY>(7), {-10, -10, 0}, {10, 10, 1}},
  };
  for (const Corner& k : corners) {
    auto rc = f->RinkCorner();
    Point zero{0, 0, 0};
    rc->center(&zero);
    rc->radius(10);
    rc->height(1);
    rc->orientation(k.o);
    auto bb = rc->BoundingBox();
    ExpectPoint(bb->min(), k.lo.x, k.lo.y, k.lo.z);
    ExpectPoint(bb->max(), k.hi.x, k.hi.y, k.hi.z);
  }
}

TEST_F(Colliders, TagDataOfCylindersAndGoalsIsTheSignal) {
  auto c = f->Cylinder();
  c->tagData(5);
  EXPECT_EQ(c->tagData(), 5);
  auto* shape = dynamic_cast<CCylinderCollider*>(c.get())->CollisionObject();
  EXPECT_EQ(shape->signal, 5);
  shape->signal = CS_DIRECT_COLLISION;
  EXPECT_EQ(c->tagData(), CS_DIRECT_COLLISION);
  auto s = f->Sphere();
  s->tagData(7);
  EXPECT_EQ(s->tagData(), 7);
}

TEST_F(Colliders, NullPointsAreIgnored) {
  auto b = Box({1, 2, 3}, {4, 5, 6});
  b->min(nullptr);
  b->velocity(nullptr);
  ExpectPoint(b->min(), 1, 2, 3);
  ExpectPoint(b->velocity(), 0, 0, 0);
}

TEST_F(Colliders, TestIntersection) {
  auto b = Box({0, 0, 0}, {10, 10, 10});
  auto s = Sphere({11, 5, 5}, 2, {0, 0, 0});
  auto far = Sphere({20, 5, 5}, 2, {0, 0, 0});
  EXPECT_TRUE(s->TestIntersection(b.get()));
  EXPECT_FALSE(far->TestIntersection(b.get()));
  auto foreign = DrelObject<Foreign>::Create();
  EXPECT_FALSE(s->TestIntersection(foreign.get()));
  EXPECT_FALSE(s->TestIntersection(nullptr));
}

namespace {
// A collider of the given kind about the origin: boxes, boards and goals from
// (-1,-1,-1) to (1,1,1), spheres of radius 1, cylinders and rink corners of
// radius 1 and height 2, every one moving along +x.
InterfacePtr<ICollider> MakeKind(IColliderFactory* f, const std::string& kind, Point at) {
  const Point lo{at.x - 1, at.y - 1, at.z - 1}, hi{at.x + 1, at.y + 1, at.z + 1}, v{1, 0, 0};
  InterfacePtr<ICollider> c;
  if (kind == "box") {
    auto b = f->Box();
    b->min(&lo);
    b->max(&hi);
    c = b;
  } else if (kind == "boards") {
    auto b = f->Boards();
    b->min(&lo);
    b->max(&hi);
    c = b;
  } else if (kind == "goal") {
    auto b = f->Goal();
    b->min(&lo);
    b->max(&hi);
    c = b;
  } else if (kind == "sphere") {
    auto b = f->Sphere();
    b->center(&at);
    b->radius(1);
    c = b;
  } else if (kind == "cylinder") {
    auto b = f->Cylinder();
    b->center(&at);
    b->radius(1);
    b->height(2);
    c = b;
  } else {
    auto b = f->RinkCorner();
    b->center(&at);
    b->radius(1);
    b->height(2);
    c = b;
  }
  c->velocity(&v);
  return c;
}
}  // namespace

// TestIntersection of every pair of kinds placed on one another: which shape
// tests meet which (a sphere meets boxes and cylinders only, the rink pieces
// are met only by boxes, cylinders and, for the round corner, by spheres not
// at all), and no pair meets across a gap.
TEST_F(Colliders, IntersectionOverEveryPairOfKinds) {
  const char* kinds[] = {"box", "sphere", "cylinder", "rink_corner", "boards", "goal"};
  // Rows: the testing collider; columns: the other, in the order above.
  const bool meets[6][6] = {
      {true, false, false, false, false, false},  // box
      {true, false, true, false, false, false},   // sphere
      {true, true, true, true, true, true},       // cylinder (meets the rink pieces)
      {true, true, true, false, false, false},    // rink corner
      {true, false, false, false, false, false},  // boards
      {true, false, false, false, false, false},  // goal
  };
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      SCOPED_TRACE(std::string(kinds[i]) + " against " + kinds[j]);
      auto a = MakeKind(f.get(), kinds[i], {0, 0, 0});
      auto on = MakeKind(f.get(), kinds[j], {0.5f, 0.25f, 0.25f});
      auto apart = MakeKind(f.get(), kinds[j], {0, 0, 50});
      EXPECT_EQ(a->TestIntersection(on.get()), meets[i][j]);
      EXPECT_FALSE(a->TestIntersection(apart.get()));
    }
}

// A sphere against an upright cylinder of height 10 about z = 0: its top and
// bottom are at +5 and -5, so a sphere of radius 1 meets it up to z = 6 and
// down to z = -6, and rests on it at z = 6.
TEST_F(Colliders, SphereMeetsACylinderWithinHalfItsHeightEachWay) {
  auto cyl = f->Cylinder();
  const Point origin{0, 0, 0};
  cyl->center(&origin);
  cyl->radius(2);
  cyl->height(10);
  struct Case {
    float x, z;
    bool meets;
  } cases[] = {
      {0, 5.5f, true},    {0, 6.5f, false},  {0, 10.5f, false},  // a whole height above
      {0, -5.5f, true},   {0, -6.5f, false}, {0, -10.5f, false}, {0, 0, true},
      {2.5f, 4.0f, true}, {3.5f, 0, false},
  };
  for (const Case& k : cases) {
    auto s = Sphere({k.x, 0, k.z}, 1, {0, 0, 0});
    EXPECT_EQ(s->TestIntersection(cyl.get()), k.meets) << k.x << "," << k.z;
  }
  auto ball = Sphere({0, 0, 5.5f}, 1, {0, 0, -3});
  EXPECT_TRUE(ball->HandleCollisions(Seq({ball.get(), cyl.get()}).get(), nullptr));
  ExpectPoint(ball->center(), 0, 0, 6);
  ExpectPoint(ball->velocity(), 0, 0, 0);
}

// A null element takes no part in a collider's pass, in the system's pass
// nor in a ray's walk.
TEST_F(Colliders, NullElementsAreSkippedByEveryPass) {
  auto box = Box({0.5f, -5, -5}, {3, 5, 5});
  auto s = Sphere({0, 0, 0}, 1, {1, 0, 0});
  auto rec = DrelObject<Recorder>::Create();
  s->callback(rec.get());
  auto others = Seq({nullptr, s.get(), nullptr, box.get(), nullptr});
  auto sys = DrelObject<CCollisionSystem>::Create();
  EXPECT_TRUE(sys->HandleCollisions(others.get(), nullptr));
  EXPECT_EQ(rec->calls.size(), 1u);
  EXPECT_LT(s->center()->x, 0.0f);
  auto ray = f->Ray();
  const Point o{-5, 0, 0}, d{1, 0, 0};
  ray->position(&o);
  ray->direction(&d);
  ray->TestIntersections(others.get(), false);
  EXPECT_FALSE(ray->TestIntersection(nullptr, false));
  EXPECT_FALSE(ray->TestIntersection(nullptr, true));
}

// One pass of a sphere against a box it runs into, with the flags, masses
// and places of the candidate varied.
TEST_F(Colliders, HandleCollisionsCandidateRules) {
  struct Case {
    const char* what;
    int32_t ownFlags, otherFlags;
    float ownMass, otherMass;
    bool inTree, inOthers;
    float vx;
    size_t calls;
    bool moved;
  } cases[] = {
      {"plain", 0, 0, 0, 0, false, true, 1, 1, true},
      {"static only, box only in others", CF_STATIC_OBJECTS_ONLY, 0, 0, 0, false, true, 1, 0, false},
      {"static only, box in the tree", CF_STATIC_OBJECTS_ONLY, 0, 0, 0, true, true, 1, 1, true},
      {"ignored by a collider that ignores flagged", CF_IGNORE_FLAGGED_OBJECTS, CF_IGNORE_THIS_OBJECT, 0, 0, false,
       true, 1, 0, false},
      {"flagged but not ignored", 0, CF_IGNORE_THIS_OBJECT, 0, 0, false, true, 1, 1, true},
      {"signal only", 0, CF_SIGNAL_ONLY, 0, 0, false, true, 1, 1, false},
      {"lighter candidate", 0, 0, 2, 1, false, true, 1, 0, false},
      {"equal mass", 0, 0, 2, 2, false, true, 1, 1, true},
      {"in the tree and in others", 0, CF_SIGNAL_ONLY, 0, 0, true, true, 1, 2, false},
      {"moving apart", 0, 0, 0, 0, false, true, -1, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto box = Box({0.5f, -5, -5}, {3, 5, 5});
    auto s = Sphere({0, 0, 0}, 1, {k.vx, 1, 0});
    s->flags(k.ownFlags);
    s->mass(k.ownMass);
    box->flags(k.otherFlags);
    box->mass(k.otherMass);
    s->ident("same");
    box->ident("same");  // equal texts do not make them the same collider
    auto rec = DrelObject<Recorder>::Create();
    s->callback(rec.get());
    auto tree = f->Tree();
    ASSERT_TRUE(tree->Init(k.inTree ? Seq({box.get()}).get() : Seq({}).get()));
    auto others = k.inOthers ? Seq({s.get(), box.get()}) : Seq({s.get()});
    EXPECT_TRUE(s->HandleCollisions(others.get(), tree.get()));
    ASSERT_EQ(rec->calls.size(), k.calls);
    for (auto& c : rec->calls) {
      EXPECT_EQ(c.first, static_cast<ICollider*>(s.get()));
      EXPECT_EQ(c.second, static_cast<ICollider*>(box.get()));
    }
    const Point* v = s->velocity();
    if (k.moved) {
      EXPECT_LT(s->center()->x, 0.0f);
      EXPECT_NEAR(v->x, 0.0f, 1e-6);  // the part into the box is gone
      EXPECT_NEAR(v->y, 1.0f, 1e-6);
    } else {
      ExpectPoint(s->center(), 0, 0, 0);
      EXPECT_EQ(v->x, k.vx);
    }
  }
}

// A sphere whose last place was clear, one step into a box face, at several
// scales and on every face: the pass leaves it touching the face from
// outside, tells the callback, and its velocity no longer runs into the
// face. The push-out's first step lands these a rounding step short of the
// radius, and steps shorter than the rounding of the centre must still move
// it out.
TEST_F(Colliders, SphereLeavesTheBoxFaceItMovedInto) {
  struct Case {
    Point lo, hi, center;
    float r;
    Point v;
  } cases[] = {
      {{-61.79f, 13.50f, -52.28f}, {133.34f, 183.98f, 64.92f}, {159.13f, 97.28f, -12.29f}, 35.63f,
       {-12.38f, 2.53f, -1.78f}},
      {{-8.14f, 8.84f, 6.52f}, {-0.57f, 17.85f, 15.18f}, {-9.29f, 13.47f, 8.24f}, 1.57f, {0.58f, 1.43f, 1.14f}},
      {{6.96f, 2.43f, -1.97f}, {16.04f, 9.89f, 3.01f}, {16.07f, 6.45f, -0.76f}, 1.40f, {-2.07f, -0.14f, 1.80f}},
      {{0.43f, 85.23f, 48.32f}, {90.54f, 163.34f, 83.90f}, {87.99f, 84.11f, 66.33f}, 1.24f, {-1.31f, 0.40f, 1.36f}},
      {{52.49f, 12.76f, -9.62f}, {93.19f, 77.42f, 49.26f}, {58.02f, 77.60f, -1.99f}, 1.17f, {-1.94f, -1.86f, 0.42f}},
      {{-455.96f, -737.83f, -519.43f}, {46.80f, -307.89f, 450.29f}, {-124.72f, -616.89f, -520.05f}, 1.79f,
       {-0.10f, 0.32f, 2.35f}},
      {{-538.15f, -631.74f, 473.56f}, {-178.93f, 79.31f, 900.81f}, {-440.63f, -30.84f, 901.14f}, 0.54f,
       {-1.01f, -0.56f, -2.95f}},
      // Far from the origin the centre lands on the face itself, where no
      // penetration gives the push-out its step.
      {{1539880.75f, -2655276.5f, 439785.65625f}, {1540009.375f, -2655254.0f, 439977.59375f},
       {1539958.81f, -2655254.0f, 439794.14f}, 0.5915f, {-0.3533f, -1.894f, -0.3426f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.center.x << "," << k.center.y << "," << k.center.z);
    const float lo[3] = {k.lo.x, k.lo.y, k.lo.z}, hi[3] = {k.hi.x, k.hi.y, k.hi.z};
    const float c0[3] = {k.center.x, k.center.y, k.center.z}, v0[3] = {k.v.x, k.v.y, k.v.z};
    // The face: the one axis on which the centre lies beyond the box, or on
    // its face running into it.
    const auto above = [&](int i) { return c0[i] > hi[i] || (c0[i] == hi[i] && v0[i] < 0.0f); };
    const auto below = [&](int i) { return c0[i] < lo[i] || (c0[i] == lo[i] && v0[i] > 0.0f); };
    int a = -1;
    for (int i = 0; i < 3; ++i)
      if (above(i) || below(i)) a = i;
    ASSERT_GE(a, 0);
    const float face = above(a) ? hi[a] : lo[a];
    const float out = above(a) ? 1.0f : -1.0f;
    auto box = Box(k.lo, k.hi);
    const Point last{k.center.x - k.v.x, k.center.y - k.v.y, k.center.z - k.v.z};
    auto s = Sphere(last, k.r, k.v);
    ASSERT_FALSE(s->TestIntersection(box.get()));  // the last place was clear
    s->center(&k.center);
    ASSERT_TRUE(s->TestIntersection(box.get()));
    auto rec = DrelObject<Recorder>::Create();
    s->callback(rec.get());
    EXPECT_TRUE(s->HandleCollisions(Seq({s.get(), box.get()}).get(), nullptr));
    EXPECT_EQ(rec->calls.size(), 1u);
    const Point* c = s->center();
    const float cn[3] = {c->x, c->y, c->z};
    // Touching the face from outside, within the rounding of the centre.
    const float big = std::max(std::fabs(cn[a]), std::fabs(face));
    const double ulp = double(std::nextafter(big, INFINITY)) - big;
    const double gap = (double(cn[a]) - face) * out;
    EXPECT_GE(gap, double(k.r) - 2 * ulp);
    EXPECT_LE(gap, double(k.r) + 2 * ulp);
    const Point* v = s->velocity();
    const float vn[3] = {v->x, v->y, v->z};
    // The part into the face is gone; a ball that lands on the top rests
    // there, its slow sliding stopped too.
    const bool lands = a == 2 && out > 0.0f;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vn[i], i == a || lands ? 0.0f : v0[i]) << "axis " << i;
  }
}

TEST_F(Colliders, HandleCollisionsWithoutContactCallsNothing) {
  auto box = Box({10, 10, 10}, {11, 11, 11});
  auto s = Sphere({0, 0, 0}, 1, {1, 0, 0});
  auto rec = DrelObject<Recorder>::Create();
  s->callback(rec.get());
  EXPECT_TRUE(s->HandleCollisions(Seq({s.get(), box.get()}).get(), nullptr));
  EXPECT_TRUE(rec->calls.empty());
  ExpectPoint(s->center(), 0, 0, 0);
  // Foreign colliders and an uninitialised tree take no part.
  auto foreign = DrelObject<Foreign>::Create();
  EXPECT_TRUE(s->HandleCollisions(Seq({foreign.get()}).get(), f->Tree().get()));
  EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Colliders, CallbackMayDropEveryReferenceMidPass) {
  auto box = Box({0.5f, -5, -5}, {3, 5, 5});
  auto box2 = Box({0.5f, -5, -5}, {3, 5, 5});
  auto rec = DrelObject<Recorder>::Create();
  InterfacePtr<ISphereCollider> s = Sphere({0, 0, 0}, 1, {1, 0, 0});
  auto others = Seq({s.get(), box.get(), box2.get()});
  ISphereCollider* raw = s.get();
  raw->callback(rec.get());
  s = nullptr;
  rec->onCall = [&](ICollider* c, ICollider*) {
    others->Resize(0);  // the sequence held the last references to all three
    c->callback(nullptr);
  };
  box = nullptr;
  box2 = nullptr;
  EXPECT_TRUE(raw->HandleCollisions(others.get(), nullptr));
  EXPECT_EQ(rec->calls.size(), 1u);
}

using Trees = Fixture;

TEST_F(Trees, EmptyAndFailedTreesAnswerNothing) {
  auto t = f->Tree();
  Point lo{-100, -100, -100}, hi{100, 100, 100};
  EXPECT_FALSE(t->SelectObjectsInBounds(&lo, &hi));
  EXPECT_FALSE(t->elements());
  auto empty = Seq({});
  ASSERT_TRUE(t->Init(empty.get()));
  ExpectPoint(t->min(), 1000000, 1000000, 1000000);
  ExpectPoint(t->max(), 0, 0, 0);
  auto r = t->SelectObjectsInBounds(&lo, &hi);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 0u);
  EXPECT_EQ(t->elements().get(), empty.get());
  auto foreign = DrelObject<Foreign>::Create();
  EXPECT_FALSE(t->Init(Seq({Box({0, 0, 0}, {1, 1, 1}).get(), foreign.get()}).get()));
  EXPECT_FALSE(t->SelectObjectsInBounds(&lo, &hi));
  EXPECT_FALSE(t->elements());
  EXPECT_FALSE(t->SelectObjectsInBounds(nullptr, &hi));
}

TEST_F(Trees, ExtentAndQueries) {
  auto t = f->Tree();
  auto b = Box({10.7f, -3.2f, 0}, {20.2f, 5.9f, 1.5f});
  ASSERT_TRUE(t->Init(Seq({b.get(), b.get()}).get()));
  ExpectPoint(t->min(), 10, -3, 0);
  ExpectPoint(t->max(), 20, 5, 1);
  Point lo{12, 0, 7}, hi{13, 1, -7};
  auto r = t->SelectObjectsInBounds(&lo, &hi);
  ASSERT_EQ(r->Size(), 1u);
  EXPECT_EQ(r->GetItem(0).get(), static_cast<ICollider*>(b.get()));

  // The query rectangle is truncated: (-0.5, -0.5)..(0.5, 0.5) is the point 0, 0.
  auto near0 = Box({0.2f, 0.2f, 0}, {1, 1, 1});
  auto other = Box({50, 50, 0}, {60, 60, 1});
  ASSERT_TRUE(t->Init(Seq({near0.get(), other.get()}).get()));
  Point a{-0.5f, -0.5f, 7}, z{0.5f, 0.5f, -7};
  r = t->SelectObjectsInBounds(&a, &z);
  ASSERT_EQ(r->Size(), 2u);  // one leaf holds both
  for (uint32_t i = 0; i < r->Size(); ++i) EXPECT_NE(r->GetItem(i).get(), static_cast<ICollider*>(b.get()));
}

TEST_F(Trees, EarlierCollidersStayReferenced) {
  auto t = f->Tree();
  auto b = Box({0, 0, 0}, {1, 1, 1});
  ASSERT_TRUE(t->Init(Seq({b.get()}).get()));
  ICollider* raw = b.get();
  b = nullptr;
  ASSERT_TRUE(t->Init(Seq({}).get()));
  EXPECT_STREQ(raw->type(), "box");  // still alive, held by the tree
}

using Rays = Fixture;

TEST_F(Rays, SlabTest) {
  struct Case {
    Point o, d;
    bool hit;
  } cases[] = {
      {{5, 5, 5}, {0, 0, 0}, true},     // inside, any direction
      {{-5, 5, 5}, {1, 0, 0}, true},
      {{-5, 5, 5}, {-1, 0, 0}, false},
      {{-5, 10, 5}, {1, 0, 0}, true},   // along the face y = 10
      {{-5, 5, 5}, {1, 1, 0}, true},    // reaches the edge at y = 10
      {{-5, 5, 5}, {1, 1.01f, 0}, false},
      {{-5, 5, 5}, {0, 0, 0}, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(RayBoxSlabTest(k.o, k.d, {0, 0, 0}, {10, 10, 10}), k.hit) << k.o.x << "," << k.o.y << " " << k.d.x;
}

// A NaN in the origin, the direction or either corner meets nothing, also
// where the other numbers would put the origin inside the box.
TEST_F(Rays, NaNMeetsNothing) {
  const float nan = std::nanf("");
  const Point lo{0, 0, 0}, hi{10, 10, 10};
  for (int axis = 0; axis < 3; ++axis) {
    Point o{5, 5, 5}, d{1, 0, 0}, l = lo, h = hi;
    (&o.x)[axis] = nan;
    EXPECT_FALSE(RayBoxSlabTest(o, d, lo, hi)) << axis;
    o = {-5, 5, 5};
    (&d.x)[axis] = nan;
    EXPECT_FALSE(RayBoxSlabTest(o, d, lo, hi)) << axis;
    d = {1, 0, 0};
    (&l.x)[axis] = nan;
    EXPECT_FALSE(RayBoxSlabTest({5, 5, 5}, d, l, hi)) << axis;
    (&h.x)[axis] = nan;
    EXPECT_FALSE(RayBoxSlabTest({5, 5, 5}, d, lo, h)) << axis;
  }
}

TEST_F(Rays, ExactModeHitsOnlyBoxes) {
  auto ray = f->Ray();
  Point o{-5, 5, 5}, d{1, 0, 0};
  ray->position(&o);
  ray->direction(&d);
  auto s = Sphere({5, 5, 5}, 2, {0, 0, 0});
  auto b = Box({0, 0, 0}, {10, 10, 10});
  EXPECT_TRUE(ray->TestIntersection(s.get(), false));
  EXPECT_FALSE(ray->TestIntersection(s.get(), true));
  EXPECT_TRUE(ray->TestIntersection(b.get(), true));
  auto foreign = DrelObject<Foreign>::Create();  // says "box", is not one
  EXPECT_FALSE(ray->TestIntersection(foreign.get(), true));
}

class RayRecorder : public IRayCallback {
 public:
  using Interfaces = drel::Interfaces<IRayCallback>;
  void Callback(IRay* r, ICollider* c) override {
    rays.push_back(r);
    hits.push_back(c);
    if (seq) seq->Resize(0);
  }
  std::vector<IRay*> rays;
  std::vector<ICollider*> hits;
  IColliderSeq* seq = nullptr;
};

TEST_F(Rays, TestIntersectionsReportsHitsInOrder) {
  auto ray = f->Ray();
  Point o{-5, 5, 5}, d{1, 0, 0};
  ray->position(&o);
  ray->direction(&d);
  auto a = Box({0, 0, 0}, {10, 10, 10});
  auto miss = Box({0, 50, 0}, {10, 60, 10});
  auto b = Sphere({20, 5, 5}, 1, {0, 0, 0});
  auto seq = Seq({a.get(), miss.get(), b.get()});
  ray->TestIntersections(seq.get(), false);  // no callback: nothing to call
  auto rec = DrelObject<RayRecorder>::Create();
  ray->callback(rec.get());
  ray->TestIntersections(seq.get(), false);
  ASSERT_EQ(rec->hits.size(), 2u);
  EXPECT_EQ(rec->hits[0], static_cast<ICollider*>(a.get()));
  EXPECT_EQ(rec->hits[1], static_cast<ICollider*>(b.get()));
  EXPECT_EQ(rec->rays[0], ray.get());
  // A callback that empties the sequence ends the walk without a crash.
  rec->hits.clear();
  rec->seq = seq.get();
  ray->TestIntersections(seq.get(), false);
  EXPECT_EQ(rec->hits.size(), 1u);
}

using System = Fixture;

TEST_F(System, SingleObjectAndFactory) {
  drel::IObject* a = CreateComponent("CollisionSystem", &ICollisionSystem::kIid);
  drel::IObject* b = CreateComponent("CollisionSystem", &ICollisionSystem::kIid);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(CreateComponent("collisionsystem", &ICollisionSystem::kIid), nullptr);
  EXPECT_EQ(CreateComponent("CollisionSystemX", &ICollisionSystem::kIid), nullptr);
  EXPECT_EQ(CreateComponent("CollisionSystem", &IRay::kIid), nullptr);
  auto* sys = static_cast<ICollisionSystem*>(a);
  EXPECT_EQ(sys->factory().get(), sys->factory().get());
  EXPECT_EQ(sys->factory()->Sequence()->Size(), 0u);
  a->Release();
  b->Release();
}

TEST_F(System, PassVisitsEveryColliderInOrder) {
  std::vector<std::string> log;
  auto one = DrelObject<Foreign>::Create();
  auto two = DrelObject<Foreign>::Create();
  auto three = DrelObject<Foreign>::Create();
  one->name = "one";
  two->name = "two";
  three->name = "three";
  one->log = two->log = three->log = &log;
  auto seq = Seq({one.get(), two.get(), three.get()});
  auto tree = f->Tree();
  auto sys = DrelObject<CCollisionSystem>::Create();
  EXPECT_TRUE(sys->HandleCollisions(seq.get(), tree.get()));  // every result was false
  EXPECT_EQ(log, (std::vector<std::string>{"one", "two", "three"}));
  for (Foreign* c : {one.get(), two.get(), three.get()}) {
    ASSERT_EQ(c->seen.size(), 1u);
    EXPECT_EQ(c->seen[0].first, seq.get());
    EXPECT_EQ(c->seen[0].second, tree.get());
  }
  EXPECT_TRUE(sys->HandleCollisions(Seq({}).get(), nullptr));
}

TEST_F(System, FailedResponseDoesNotStopThePass) {
  auto cage = Box({40, 40, 40}, {55, 55, 55});
  auto stuck = Sphere({50, 50, 50}, 1, {0.001f, 0, 0});
  auto box = Box({60.5f, 45, 45}, {70, 55, 55});
  auto free = Sphere({60, 50, 50}, 1, {1, 0, 0});
  auto r1 = DrelObject<Recorder>::Create();
  auto r2 = DrelObject<Recorder>::Create();
  stuck->callback(r1.get());
  free->callback(r2.get());
  auto seq = Seq({stuck.get(), free.get()});
  EXPECT_FALSE(stuck->HandleCollisions(Seq({cage.get()}).get(), nullptr));
  auto sys = DrelObject<CCollisionSystem>::Create();
  auto all = Seq({stuck.get(), free.get(), cage.get(), box.get()});
  EXPECT_TRUE(sys->HandleCollisions(all.get(), nullptr));
  EXPECT_TRUE(r1->calls.empty());
  EXPECT_FALSE(r2->calls.empty());
}
