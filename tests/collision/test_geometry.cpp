// Value types, circle intersection and the quadtree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "geometry/cl_object.h"
#include "geometry/cl_quadtree.h"

using namespace tl_collision_library;

TEST(Geometry, VectorOperations) {
  // A zero vector normalises to zero on every axis, not to NaN, so callers can normalise without
  // checking the length first.
  CLVector3D z = CLVector3D(0, 0, 0).Normalised();
  EXPECT_EQ(z.x, 0.0f);
  EXPECT_EQ(z.y, 0.0f);
  EXPECT_EQ(z.z, 0.0f);
  // The length of (3, 0, 4) is 5, which gives 3/5 = 0.6 and 4/5 = 0.8.
  CLVector3D n = CLVector3D(3, 0, 4).Normalised();
  EXPECT_FLOAT_EQ(n.x, 0.6f);
  EXPECT_EQ(n.y, 0.0f);
  EXPECT_FLOAT_EQ(n.z, 0.8f);
  CLVector3D a(1, 2, 3);
  // Projecting onto a zero vector gives a zero vector and a zero projected length, with no
  // division blowing up.
  CLVector3D p = a.Project(CLVector3D(0, 0, 0));
  EXPECT_EQ(p.Length(), 0.0f);
  EXPECT_EQ(a.ProjectLength(CLVector3D(0, 0, 0)), 0.0f);
  // HorizontalLength leaves out z: sqrt(3*3 + 4*4) = 5, whatever the 100 on z.
  EXPECT_EQ(CLVector3D(3, 4, 100).HorizontalLength(), 5.0f);
  // (2,5,0)·(0,10,0) = 50 and |(0,10,0)|² = 100, so the projection is 0.5 * (0,10,0) = (0,5,0).
  CLVector3D q = CLVector3D(2, 5, 0).Project(CLVector3D(0, 10, 0));
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_FLOAT_EQ(q.y, 5.0f);
  CLVector3D c = CLVector3D(1, 0, 0).Cross(CLVector3D(0, 1, 0));
  EXPECT_EQ(c.z, 1.0f);
  // CrossSign gives the sign of the 2D cross product: 1*1 - 0*0 = 1 here, 1*(-1) = -1 in the next
  // case, and 0 for the parallel (2,0).
  EXPECT_EQ(CLVector2D(1, 0).CrossSign(CLVector2D(0, 1)), 1);
  EXPECT_EQ(CLVector2D(1, 0).CrossSign(CLVector2D(0, -1)), -1);
  EXPECT_EQ(CLVector2D(1, 0).CrossSign(CLVector2D(2, 0)), 0);
}

TEST(Geometry, BoxOverlapAndContainment) {
  // The xy corners of a and of b, b's z, and the expected overlap.
  struct Case {
    float ax0, ay0, ax1, ay1, bx0, by0, bx1, by1, bz;
    bool overlap;
  } cases[] = {
      {0, 0, 10, 10, 10, 5, 20, 15, 0, true},     // touching along an edge
      {0, 0, 10, 10, 10, 11, 20, 15, 0, false},   // disjoint y ranges
      {0, 0, 10, 10, 10, 11, 20, 15, 99, false},  // whatever z
      {0, 0, 10, 10, 2, 2, 3, 3, -50, true},      // inside, z ignored
  };
  // Each case is checked from both sides, so Overlaps2D must give the same answer whichever box it
  // is called on.
  for (const Case& c : cases) {
    CLBoundingBox a, b;
    a.min = CLPoint3D(c.ax0, c.ay0, 0);
    a.max = CLPoint3D(c.ax1, c.ay1, 0);
    // b's z range moves with bz while a stays at z 0, so matching expectations show that z is
    // never compared.
    b.min = CLPoint3D(c.bx0, c.by0, c.bz);
    b.max = CLPoint3D(c.bx1, c.by1, c.bz + 1);
    EXPECT_EQ(a.Overlaps2D(b), c.overlap);
    EXPECT_EQ(b.Overlaps2D(a), c.overlap);
  }
  // The expectations treat both edges as inside: the corners (0,0) and (10,10) count, while 10.5
  // on x lies past max.
  CLBoundingBox a;
  a.max = CLPoint3D(10, 10, 10);
  EXPECT_TRUE(a.Contains2D(CLPoint2D(10, 10)));
  EXPECT_TRUE(a.Contains2D(CLPoint2D(0, 0)));
  EXPECT_FALSE(a.Contains2D(CLPoint2D(10.5f, 0)));
}

// A NaN corner or point overlaps, contains and intersects nothing, from
// either side.
TEST(Geometry, NaNCornersNeverOverlapContainOrIntersect) {
  const float nan = std::nanf("");
  // Each of the three axes of b's min and then of its max is set to NaN in turn, six variants in
  // all; without the NaN, a fully holds b.
  for (int axis = 0; axis < 3; ++axis)
    for (int corner = 0; corner < 2; ++corner) {
      CCollisionBox a, b;
      a.min = CLPoint3D(0, 0, 0);
      a.max = CLPoint3D(10, 10, 10);
      b.min = CLPoint3D(2, 2, 2);
      b.max = CLPoint3D(3, 3, 3);
      (corner ? b.max : b.min)[axis] = nan;
      CLDistance3D d;
      // The casts send the call through the ICollisionObject& overload, checked both ways round.
      EXPECT_FALSE(a.Intersects(static_cast<ICollisionObject&>(b), d)) << axis << corner;
      EXPECT_FALSE(b.Intersects(static_cast<ICollisionObject&>(a), d)) << axis << corner;
      // Overlaps2D reads only x and y, so a NaN on z does not apply to it.
      if (axis < 2) {
        EXPECT_FALSE(a.Overlaps2D(b)) << axis << corner;
        EXPECT_FALSE(b.Overlaps2D(a)) << axis << corner;
      }
    }
  CLBoundingBox box;
  box.max = CLPoint3D(10, 10, 10);
  EXPECT_FALSE(box.Contains2D(CLPoint2D(nan, 5)));
  EXPECT_FALSE(box.Contains2D(CLPoint2D(5, nan)));
  // A NaN corner on the box itself also rejects a point that would otherwise lie well inside.
  box.min.x = nan;
  EXPECT_FALSE(box.Contains2D(CLPoint2D(5, 5)));
}

TEST(Geometry, IntersectCircles) {
  // Both centres and radii, the expected number of common points and the expected points.
  struct Case {
    float c1x, c1y, r1, c2x, c2y, r2;
    int n;
    float p1x, p1y, p2x, p2y;
  } cases[] = {
      {0, 0, 5, 10, 0, 5, 1, 5, 0, 5, 0},
      {0, 0, 3, 10, 0, 3, 0, 0, 0, 0, 0},
      {0, 0, 6, 10, 0, 6, 2, 5, std::sqrt(11.0f), 5, -std::sqrt(11.0f)},
      // Centres sharing their x: the chord is horizontal.
      {0, 0, 6, 0, 10, 6, 2, std::sqrt(11.0f), 5, -std::sqrt(11.0f), 5},
      {0, 0, 5, 0, 10, 5, 1, 0, 5, 0, 5},
      // Concentric circles have no single common point.
      {1, 1, 5, 1, 1, 5, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The points start at -99 so the zero-count cases can show that the outputs are left
    // untouched.
    CLPoint2D p1(-99, -99), p2(-99, -99);
    // In the first case the circles touch: the centres are 10 apart and 5 + 5 = 10, so there is
    // one point (5,0), given as both p1 and p2. In the third, the chord lies at x = 5 and y =
    // ±sqrt(36 - 25) = ±sqrt(11).
    int n = IntersectCircles(CLPoint2D(c.c1x, c.c1y), c.r1, CLPoint2D(c.c2x, c.c2y), c.r2, p1, p2);
    ASSERT_EQ(n, c.n) << c.c1x << "," << c.c1y << " " << c.c2x << "," << c.c2y;
    if (n == 0) {
      EXPECT_EQ(p1.x, -99.0f);
      continue;
    }
    EXPECT_NEAR(p1.x, c.p1x, 1e-5);
    EXPECT_NEAR(p1.y, c.p1y, 1e-5);
    EXPECT_NEAR(p2.x, c.p2x, 1e-5);
    EXPECT_NEAR(p2.y, c.p2y, 1e-5);
  }
}

namespace {
struct Boxes {
  // own keeps the boxes alive, while list holds raw pointers in the order they were added, the
  // form CLQuadTree is built from.
  std::vector<std::unique_ptr<CCollisionBox>> own;
  std::vector<ICollisionObject*> list;
  CCollisionBox* Add(float x0, float y0, float x1, float y1) {
    auto b = std::make_unique<CCollisionBox>();
    b->min = CLPoint3D(x0, y0, 0);
    b->max = CLPoint3D(x1, y1, 1);
    list.push_back(b.get());
    own.push_back(std::move(b));
    // The raw pointer is handed back so tests can compare answers by identity.
    return own.back().get();
  }
};
// A flat query rectangle at z 0.
CLBoundingBox Area(float x0, float y0, float x1, float y1) {
  CLBoundingBox a;
  a.min = CLPoint3D(x0, y0, 0);
  a.max = CLPoint3D(x1, y1, 0);
  return a;
}
}  // namespace

TEST(QuadTree, EmptyListGivesInvertedRootAndNoAnswers) {
  // With no objects, the root still exists, with min at 1000000 and max at 0. Its bounds are
  // inverted, so no area, however large, overlaps it.
  CLQuadTree t({});
  ASSERT_NE(t.Root(), nullptr);
  EXPECT_EQ(t.Root()->bounds.min.x, 1000000.0f);
  EXPECT_EQ(t.Root()->bounds.min.y, 1000000.0f);
  EXPECT_EQ(t.Root()->bounds.max.x, 0.0f);
  EXPECT_EQ(t.Root()->bounds.max.y, 0.0f);
  std::vector<ICollisionObject*> out;
  t.Query(Area(-1e7f, -1e7f, 1e7f, 1e7f), out);
  EXPECT_TRUE(out.empty());
}

TEST(QuadTree, FiveObjectsMakeOneLeaf) {
  Boxes b;
  // Five disjoint boxes spaced 10 apart on x are not more than five, so the root stays a leaf.
  for (int i = 0; i < 5; ++i) b.Add(i * 10.0f, 0, i * 10.0f + 5, 5);
  CLQuadTree t(b.list);
  EXPECT_TRUE(t.Root()->leaf);
  std::vector<ICollisionObject*> out;
  // The zero-size area at (0,0) touches only the first box, yet all five come back: a leaf reached
  // by the query returns its whole list, with no test per object.
  t.Query(Area(0, 0, 0, 0), out);  // touches the root's corner only
  EXPECT_EQ(out, b.list);
}

TEST(QuadTree, SixObjectsSplitTheRoot) {
  Boxes b;
  // Five small boxes in the low corner and one far box make six, one more than a leaf may hold.
  for (int i = 0; i < 5; ++i) b.Add(0, 0, 10, 10);
  CCollisionBox* far = b.Add(90, 90, 100, 100);
  CLQuadTree t(b.list);
  ASSERT_FALSE(t.Root()->leaf);
  // Quadrant 3 is the low corner (0..50, 0..50), quadrant 1 the high one.
  EXPECT_EQ(t.Root()->children[3]->objects.size(), 5u);
  EXPECT_EQ(t.Root()->children[1]->objects, std::vector<ICollisionObject*>{far});
  EXPECT_TRUE(t.Root()->children[0]->objects.empty());
  std::vector<ICollisionObject*> out;
  t.Query(Area(1, 1, 2, 2), out);
  EXPECT_EQ(out.size(), 5u);
  out.clear();
  // The centre point touches all four quadrants, so the answer is the union of every leaf, each
  // object listed once, in build order.
  t.Query(Area(50, 50, 50, 50), out);  // the shared border point: every leaf
  EXPECT_EQ(out, b.list);
  out.clear();
  t.Query(Area(95, 95, 96, 96), out);
  EXPECT_EQ(out, std::vector<ICollisionObject*>{far});
}

TEST(QuadTree, ObjectStoredInSeveralLeavesIsListedOnce) {
  Boxes b;
  for (int i = 0; i < 5; ++i) b.Add(0, 0, 10, 10);
  b.Add(90, 90, 100, 100);
  // This box spans the whole root, so it overlaps and is stored in every quadrant.
  CCollisionBox* all = b.Add(0, 0, 100, 100);
  CLQuadTree t(b.list);
  for (int q = 0; q < 4; ++q) {
    const auto& objs = t.Root()->children[q]->objects;
    EXPECT_NE(std::find(objs.begin(), objs.end(), all), objs.end()) << q;
  }
  std::vector<ICollisionObject*> out;
  // Although it is stored four times, it appears once in the answer, at its place in the build
  // list.
  t.Query(Area(0, 0, 100, 100), out);
  EXPECT_EQ(out, b.list);
}

// Six objects over every quadrant split down to depth ten: the node stores no
// copies of them, yet answers as the full tree would, also where the
// objects fall away deeper down.
TEST(QuadTree, ObjectsCoveringEveryQuadrantAnswerAsTheFullTree) {
  Boxes b;
  for (int i = 0; i < 5; ++i) b.Add(0, 0, 100, 100);
  // inner, spanning 30..70, crosses the centre at 50, so each quadrant holds all six objects and
  // keeps splitting.
  CCollisionBox* inner = b.Add(30, 30, 70, 70);
  CLQuadTree t(b.list);
  EXPECT_FALSE(t.Root()->leaf);
  EXPECT_TRUE(t.Root()->unfolded);
  // The quadrants are not built when the tree is constructed; queries must still answer as if they
  // were.
  EXPECT_EQ(t.Root()->children[0], nullptr);
  std::vector<ICollisionObject*> out;
  t.Query(Area(40, 40, 41, 41), out);
  EXPECT_EQ(out, b.list);
  out.clear();
  t.Query(Area(1, 1, 2, 2), out);  // the depth-2 corner leaf holds the five big ones
  // At depth two, the corner quadrant 0..25 lies clear of inner's 30..70 and keeps five boxes, so
  // it stops there and returns all but inner.
  EXPECT_EQ(out, std::vector<ICollisionObject*>(b.list.begin(), b.list.end() - 1));
  out.clear();
  t.Query(Area(0, 0, 100, 100), out);
  EXPECT_EQ(out, b.list);
  EXPECT_NE(std::find(out.begin(), out.end(), inner), out.end());
}

TEST(QuadTree, ExtentCoordinatesAreTruncated) {
  Boxes b;
  b.Add(-10.7f, 3.9f, -2.5f, 8.2f);
  // Coordinates are truncated towards zero: -10.7 becomes -10, 3.9 becomes 3 and 8.2 becomes 8.
  EXPECT_EQ(CLQuadTree::MinCoordinate(b.list, 0), -10);
  EXPECT_EQ(CLQuadTree::MaxCoordinate(b.list, 0), 0);  // never below 0
  EXPECT_EQ(CLQuadTree::MinCoordinate(b.list, 1), 3);
  EXPECT_EQ(CLQuadTree::MaxCoordinate(b.list, 1), 8);
  // The midpoint of 0..5 is 2.5, truncated to 2, so quadrant 1, the high one, runs from (2,2) to
  // (5,5).
  CLBoundingBox q = CLQuadTree::ChildBounds(Area(0, 0, 5, 5), 1);
  EXPECT_EQ(q.min.x, 2.0f);  // trunc(2.5)
  EXPECT_EQ(q.min.y, 2.0f);
  EXPECT_EQ(q.max.x, 5.0f);
}

// The root reaches the whole numbers around the objects: one lying less than
// a unit beyond the extreme integers is still found, on either side.
TEST(QuadTree, RootCoversFractionsBeyondTheExtremeIntegers) {
  Boxes b;
  for (int i = 0; i < 5; ++i) b.Add(float(i * 10), 0, float(i * 10 + 5), 5);
  // high's truncated maximum y is 50, and low's truncated minimum x is -3.
  CCollisionBox* high = b.Add(100.2f, 50.3f, 100.7f, 50.6f);
  CCollisionBox* low = b.Add(-3.7f, -3.6f, -3.2f, -3.3f);
  CLQuadTree t(b.list);
  ASSERT_FALSE(t.Root()->leaf);
  // The root ends one unit past those truncated values, at -4 and 51, so the fractions -3.7 and
  // 50.6 still lie inside it.
  EXPECT_EQ(t.Root()->bounds.min.x, -4.0f);
  EXPECT_EQ(t.Root()->bounds.max.y, 51.0f);
  std::vector<ICollisionObject*> out;
  t.Query(Area(100.3f, 50.4f, 100.5f, 50.5f), out);
  EXPECT_NE(std::find(out.begin(), out.end(), high), out.end());
  out.clear();
  t.Query(Area(-3.5f, -3.5f, -3.4f, -3.4f), out);
  EXPECT_NE(std::find(out.begin(), out.end(), low), out.end());
}

// Answers come in the order of the build list, whatever the addresses of
// the objects, and an object listed twice comes once, at its first place.
TEST(QuadTree, AnswersFollowTheBuildOrder) {
  Boxes b;
  // Eight boxes in a row, more than five, so the root splits.
  for (int i = 0; i < 8; ++i) b.Add(float(i), 0, float(i + 1), 1);
  std::vector<ICollisionObject*> list = b.list;
  // Sorting by descending address makes the build order differ from the order of the addresses,
  // and list[2] is then listed a second time.
  std::sort(list.begin(), list.end(), std::greater<ICollisionObject*>());
  list.push_back(list[2]);
  CLQuadTree t(list);
  std::vector<ICollisionObject*> out;
  t.Query(Area(0, 0, 10, 1), out);
  // Dropping the repeated entry leaves the expected answer: each object once, at its first place,
  // in build order.
  list.pop_back();
  EXPECT_EQ(out, list);
  // The same answer every time it is asked.
  std::vector<ICollisionObject*> again;
  // Asking again into a fresh vector gives the same order.
  t.Query(Area(0, 0, 10, 1), again);
  EXPECT_EQ(again, out);
}
