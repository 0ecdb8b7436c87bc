// The shapes: base dispatch, box, sphere, cylinder with its circular
// movement, and the extended cylinder against the rink pieces.
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/cl_object.h"

using namespace tl_collision_library;

namespace {

// A plain cylinder with no special kind, placed by its centre, radius and height.
struct TestCylinder : CCollisionCylinder {
  TestCylinder(float x, float y, float z, float r, float h) : CCollisionCylinder(SHAPE_CYLINDER, SPECIAL_NONE) {
    center = CLPoint3D(x, y, z);
    radius = r;
    height = h;
  }
};

void SetBox(CCollisionBox& b, float x0, float y0, float z0, float x1, float y1, float z1) {
  b.min = CLPoint3D(x0, y0, z0);
  b.max = CLPoint3D(x1, y1, z1);
}

// A sphere placed by its centre and radius.
struct TestSphere : CCollisionSphere {
  TestSphere(float x, float y, float z, float r) {
    center = CLPoint3D(x, y, z);
    radius = r;
  }
};

// The tolerance defaults to 0, so a check is exact unless a tolerance is passed.
void ExpectPoint(const CL3DData& p, float x, float y, float z, float tol = 0.0f) {
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
  EXPECT_NEAR(p.z, z, tol);
}

}  // namespace

TEST(ShapeBase, SpheresAndBoxesIgnoreRinkPieces) {
  CCollisionBoards boards;
  CCollisionGoal goal;
  CCollisionRinkCorner corner;
  SetBox(boards, -10, -10, -10, 10, 10, 10);
  SetBox(goal, -10, -10, -10, 10, 10, 10);
  corner.radius = 50;
  corner.height = 50;
  TestSphere s(0, 0, 0, 5);
  s.velocity = CLVector3D(1, 0, 0);
  CCollisionBox box;
  SetBox(box, -1, -1, -1, 1, 1, 1);
  // The boxes deliberately overlap each piece, so every false comes from the pairing of kinds and
  // not from distance.
  ICollisionObject* pieces[] = {&boards, &goal, &corner};
  ICollisionObject* shapes[] = {&s, &box};
  for (ICollisionObject* shape : shapes) {
    for (ICollisionObject* p : pieces) {
      CLDistance3D d;
      float time = 1.0f;
      EXPECT_FALSE(shape->Intersects(*p, d));
      EXPECT_FALSE(shape->IsApproaching(*p, d));
      EXPECT_FALSE(shape->Respond(*p, d, time));
      EXPECT_FALSE(shape->IsRestingOn(*p, d));
    }
  }
  CLDistance3D d;
  // Even the same sphere at the same place gives no intersection, so sphere-against-sphere pairs
  // are not handled.
  EXPECT_FALSE(s.Intersects(*static_cast<ICollisionObject*>(&s), d));  // never another sphere
}

TEST(ShapeBase, RewindWithTimeZeroMovesNothing) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 10, 10, 10);
  TestSphere s(5, 5, 11, 2);
  s.velocity = CLVector3D(0, 0, -3);
  CLDistance3D d;
  ASSERT_TRUE(s.Intersects(static_cast<ICollisionObject&>(box), d));
  float time = 0.0f;
  // With time 0, rewinding still reports success but moves nothing and leaves time at 0.
  EXPECT_TRUE(s.RewindToContact(static_cast<ICollisionObject&>(box), d, time));
  ExpectPoint(s.center, 5, 5, 11);
  EXPECT_EQ(time, 0.0f);
}

TEST(ShapeBase, ContactIdentityIsTheShapeKind) {
  CCollisionBox a, b;
  CCollisionSphere s;
  // Identity goes by shape kind: two separate boxes count as the same object, while a box and a
  // sphere do not.
  EXPECT_TRUE(IsSameObject(a, b));
  EXPECT_FALSE(IsSameObject(a, s));
  ContactList list{&a};
  // ContainsSameObject applies that kind test to each entry of the list.
  EXPECT_TRUE(ContainsSameObject(list, b));
  EXPECT_FALSE(ContainsSameObject(list, s));
}

TEST(ShapeBase, StillBoxResolvesNothing) {
  CCollisionBox a, b;
  SetBox(a, 0, 0, 0, 5, 5, 5);
  SetBox(b, 1, 1, 1, 2, 2, 2);
  ContactList list{&b};
  float time = 0.5f;
  // A box never given a velocity leaves its corners, the time and the contact list just as they
  // were.
  a.ResolveContacts(list, time, true);
  ExpectPoint(a.min, 0, 0, 0);
  ExpectPoint(a.max, 5, 5, 5);
  EXPECT_EQ(time, 0.5f);
  EXPECT_EQ(list.size(), 1u);
}

TEST(BoxShape, IntersectionAndSeparation) {
  struct Case {
    // Corners of a and b, the expected hit, and the expected distance vector.
    float a[6], b[6];
    bool hit;
    float d[3];
  } cases[] = {
      {{0, 0, 0, 10, 10, 10}, {10, 0, 0, 20, 10, 10}, true, {10, 0, 0}},      // sharing a face
      {{0, 0, 0, 10, 10, 10}, {2, 2, 2, 3, 3, 3}, true, {0, 0, 0}},           // outer against inner
      {{2, 2, 2, 3, 3, 3}, {0, 0, 0, 10, 10, 10}, true, {-2, -2, -2}},        // inner against outer
      {{0, 0, 0, 10, 10, 10}, {0, 0, 10.5f, 10, 10, 12}, false, {0, 0, 2}},  // apart on z
  };
  for (const Case& c : cases) {
    CCollisionBox a, b;
    SetBox(a, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]);
    SetBox(b, c.b[0], c.b[1], c.b[2], c.b[3], c.b[4], c.b[5]);
    // d starts at (9,9,9), so each expected component shows that it was written, on a miss as well
    // as on a hit.
    CLDistance3D d(9, 9, 9);
    EXPECT_EQ(a.Intersects(static_cast<ICollisionObject&>(b), d), c.hit);
    ExpectPoint(d, c.d[0], c.d[1], c.d[2]);
  }
}

TEST(BoxShape, NearestPointAndBounds) {
  CCollisionBox b;
  SetBox(b, 0, 0, 0, 10, 10, 10);
  // GetPosition clamps a point to the box: (-5,20,11) becomes (0,10,10), while a point inside is
  // returned unchanged.
  ExpectPoint(b.GetPosition(CLPoint3D(3, 4, 5)), 3, 4, 5);
  ExpectPoint(b.GetPosition(CLPoint3D(-5, 20, 11)), 0, 10, 10);
  b.velocity = CLVector3D(100, 100, 100);
  // Even with a velocity of 100 on each axis, a box's swept bounds are just its own corners.
  CLBoundingBox s = b.GetSweptBoundingBox();
  ExpectPoint(s.min, 0, 0, 0);
  ExpectPoint(s.max, 10, 10, 10);
}

TEST(SphereShape, StillSphereNeitherApproachesNorMoves) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 10, 10, 10);
  TestSphere s(5, 5, 11, 2);
  CLDistance3D d;
  float time = 0.0f;
  // With no velocity the sphere does not approach, yet Respond still succeeds and leaves the
  // centre alone.
  EXPECT_FALSE(s.IsApproaching(static_cast<ICollisionObject&>(box), d));
  EXPECT_TRUE(s.Respond(static_cast<ICollisionObject&>(box), d, time));
  ExpectPoint(s.center, 5, 5, 11);
}

TEST(SphereShape, PushOutGivesUpInsideABoxItCannotLeave) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 100, 100, 100);
  TestSphere s(50, 50, 50, 1);
  s.velocity = CLVector3D(0.001f, 0, 0);
  CLDistance3D d;
  float time = 0.0f;
  // From the middle of a 100-wide box at a speed of 0.001, the push-out finds no way out. It
  // fails, puts the centre back, and reports a time past 20.
  EXPECT_FALSE(s.Respond(static_cast<ICollisionObject&>(box), d, time));
  ExpectPoint(s.center, 50, 50, 50);  // put back where it was
  EXPECT_GT(time, 20.0f);
}

TEST(SphereShape, PushOutAndRewindToTheContact) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 10, 10, 10);
  // The sphere's bottom is at 11 - 2 = 9, one below the box top at 10.
  TestSphere s(5, 5, 11, 2);  // 1 deep into the top
  s.velocity = CLVector3D(0, 0, -2);
  CLDistance3D d;
  float time = 0.0f;
  ICollisionObject& o = box;
  ASSERT_TRUE(s.Intersects(o, d));
  ASSERT_TRUE(s.IsApproaching(o, d));
  ASSERT_TRUE(s.Respond(o, d, time));
  EXPECT_FALSE(s.Intersects(o, d));
  ASSERT_TRUE(s.RewindToContact(o, d, time));
  // After the push-out and the rewind, the centre sits at the top 10 plus the radius 2.
  EXPECT_NEAR(s.center.z, 12.0f, 1e-5);  // resting exactly on the top
}

// The push-out shared by spheres and cylinders, for bodies whose last place
// was clear, one step into the other along an axis: the loop gets them out.
// Its first step lands each a rounding step short of clear, and the steps
// after it are shorter than the rounding of the centre.
TEST(PushOut, LeavesWhatItMovedOneStepInto) {
  struct Case {
    const char* what;
    // A nonzero ext[2] selects the box (the corners o and ext); otherwise o is a cylinder centre
    // with radius ext[0] and height ext[1].
    float o[3], ext[3];  // the other: a cylinder's centre, radius and height, or a box's corners
    float c[3], r, h;    // the mover: a sphere when h is 0
    float v[3];
  } cases[] = {
      {"sphere against a cylinder's side", {29.05f, -2.34f, 76.50f}, {1.99f, 3.65f, 0}, {26.05f, -2.34f, 76.50f},
       1.57f, 0, {1.50f, 0, 0}},
      {"sphere onto a cylinder's top", {-54.32f, -88.95f, 55.79f}, {9.08f, 10.05f, 0}, {-54.32f, -88.95f, 49.07f},
       1.85f, 0, {0, 0, 0.56f}},
      {"cylinder against a box", {-41.89f, 45.60f, 26.89f}, {-8.23f, 74.46f, 59.27f}, {-43.00f, 57.09f, 55.17f},
       1.14f, 179.54f, {2.65f, 0, 0}},
      {"cylinder against a cylinder", {27.50f, 36.41f, 24.30f}, {8.25f, 5.83f, 0}, {19.05f, 36.41f, 24.30f}, 0.56f,
       4.81f, {0.65f, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TestCylinder cyl(k.o[0], k.o[1], k.o[2], k.ext[0], k.ext[1]);
    CCollisionBox box;
    SetBox(box, k.o[0], k.o[1], k.o[2], k.ext[0], k.ext[1], k.ext[2]);
    ICollisionObject& other = k.ext[2] != 0 ? static_cast<ICollisionObject&>(box) : cyl;
    TestSphere sphere(k.c[0], k.c[1], k.c[2], k.r);
    TestCylinder body(k.c[0], k.c[1], k.c[2], k.r, k.h);
    ICollisionObject& mover = k.h == 0 ? static_cast<ICollisionObject&>(sphere) : body;
    CLPoint3D& center = k.h == 0 ? sphere.center : body.center;
    const CLVector3D v(k.v[0], k.v[1], k.v[2]);
    const CLPoint3D here = center;
    CLDistance3D d;
    // One velocity step back must be clear, the precondition the push-out relies on.
    center = here - v;
    ASSERT_FALSE(mover.Intersects(other, d));
    center = here;
    mover.velocity = v;
    ASSERT_TRUE(mover.Intersects(other, d));
    ASSERT_TRUE(mover.IsApproaching(other, d));
    float time = 0.0f;
    EXPECT_TRUE(mover.Respond(other, d, time));
    EXPECT_FALSE(mover.Intersects(other, d));
    // The time taken for the push-out lies in (0, 1], so it never rewinds past the last clear
    // place.
    EXPECT_GT(time, 0.0f);
    EXPECT_LE(time, 1.0f);  // no further back than its last place
  }
}

TEST(SphereShape, RestingContactsStopTheFall) {
  struct Case {
    float vx, vz;
    float ex, ez;
  } cases[] = {{10, -15, 0, 0}, {25, -15, 25, 0}, {10, -25, 10, 0}};
  for (const Case& c : cases) {
    CCollisionBox box;
    SetBox(box, 0, 0, 0, 100, 100, 10);
    TestSphere s(50, 50, 20, 10);
    s.velocity = CLVector3D(c.vx, 0, c.vz);
    ContactList list{&box};
    float time = 1.0f;
    // The resting contact is removed from the list and the time is left at 1. z always ends at 0,
    // while x is kept for (25,-15) and (10,-25) but cleared for (10,-15).
    s.ResolveContacts(list, time, false);
    EXPECT_TRUE(list.empty());
    EXPECT_NEAR(s.velocity.x, c.ex, 1e-5) << c.vx << " " << c.vz;
    EXPECT_NEAR(s.velocity.z, c.ez, 1e-5);
    EXPECT_EQ(time, 1.0f);
  }
}

TEST(SphereShape, OppositeNormalsLeaveTheVelocity) {
  CCollisionBox a, b;
  // Walls at x ≥ 0.5 and x ≤ -0.5 both overlap the unit sphere at the origin, with normals that
  // point against each other.
  SetBox(a, 0.5f, -10, -10, 10, 10, 10);
  SetBox(b, -10, -10, -10, -0.5f, 10, 10);
  TestSphere s(0, 0, 0, 1);
  s.velocity = CLVector3D(3, 4, 0);
  ContactList list{&a, &b};
  float time = 1.0f;
  s.ResolveContacts(list, time, true);
  ExpectPoint(s.velocity, 3, 4, 0);
  ExpectPoint(s.center, 3, 4, 0);  // advanced by the remaining time
  // The velocity is kept and the centre advances by the whole remaining time of 1, which uses it
  // up.
  EXPECT_EQ(time, 0.0f);
}

TEST(SphereShape, PenetrationWithoutSpeedOnAnAxisIsZero) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 10, 10, 10);
  // The sphere reaches x = 9 inside the box, yet on x, the axis it does not move along, the
  // penetration comes out as 0.
  TestSphere s(11, 5, 5, 2);
  s.velocity = CLVector3D(0, 1, 1);
  CLDistance3D d;
  s.Intersects(static_cast<ICollisionObject&>(box), d);
  EXPECT_EQ(s.GetPenetration(box, d, 0), 0.0f);
}

TEST(CylinderShape, StandingCentredOnABoxIsNotRewound) {
  CCollisionBox box;
  SetBox(box, 0, 0, 0, 10, 10, 10);
  // The height reaches both ways, so the cylinder spans z 5..25 and overlaps the 10-high box by 5,
  // the d checked below.
  TestCylinder c(5, 5, 15, 1, 10);
  c.velocity = CLVector3D(1, 0, -1);
  CLDistance3D d;
  c.Intersects(static_cast<ICollisionObject&>(box), d);
  ExpectPoint(d, 0, 0, 5);
  float time = 1.0f;
  // Rewinding succeeds but neither moves the cylinder nor spends time.
  EXPECT_TRUE(c.RewindToContact(static_cast<ICollisionObject&>(box), d, time));
  ExpectPoint(c.center, 5, 5, 15);
  EXPECT_EQ(time, 1.0f);
}

TEST(CylinderShape, StepsUpOntoLowBoxes) {
  struct Case {
    float h;
    bool lifted;
  } cases[] = {{10, true}, {200, false}};
  for (const Case& k : cases) {
    CCollisionBox box;
    SetBox(box, 0, 0, 0, 10, 10, 10);
    // The cylinder reaches 0.5 into the box's side. With height 10 it is lifted onto the box; with
    // 200 it is pushed back along its velocity and stays at z 12.
    TestCylinder c(-0.5f, 5, 12, 1, k.h);
    c.velocity = CLVector3D(1, 0, 0);
    CLDistance3D d;
    ICollisionObject& o = box;
    c.Intersects(o, d);
    float time = 0.0f;
    c.Respond(o, d, time);
    if (k.lifted) {
      EXPECT_FLOAT_EQ(c.center.z, 15.0f);  // its bottom on the top
      EXPECT_EQ(c.center.x, -0.5f);
    } else {
      EXPECT_EQ(c.center.z, 12.0f);
      EXPECT_LT(c.center.x, -0.5f);  // pushed back along its velocity
    }
  }
}

TEST(CylinderShape, SeveralContactsOnlyStopHorizontalMovement) {
  CCollisionBox a, b;
  TestCylinder c(0, 0, 0, 1, 10);
  c.velocity = CLVector3D(3, 4, 5);
  // Two contacts together zero the horizontal velocity and keep the vertical 5, without moving the
  // cylinder or using time.
  ContactList list{&a, &b};
  float time = 0.5f;
  c.ResolveContacts(list, time, true);
  ExpectPoint(c.velocity, 0, 0, 5);
  EXPECT_EQ(time, 0.5f);
  ExpectPoint(c.center, 0, 0, 0);
}

TEST(CylinderShape, VerticalPenetrationIsSymmetric) {
  CCollisionCylinderExt other;
  other.center = CLPoint3D(0, 0, 8);
  other.radius = 1;
  other.height = 10;
  TestCylinder below(0, 0, 0, 1, 10), above(0, 0, 16, 1, 10);
  below.velocity = CLVector3D(0, 0, 1);
  above.velocity = CLVector3D(0, 0, -1);
  CLDistance3D d1, d2;
  ASSERT_TRUE(below.Intersects(static_cast<ICollisionObject&>(other), d1));
  ASSERT_TRUE(above.Intersects(static_cast<ICollisionObject&>(other), d2));
  // Coming from below and from above gives the same vertical penetration, 2.
  EXPECT_EQ(below.GetPenetration(other, d1, 2), 2.0f);
  EXPECT_EQ(above.GetPenetration(other, d2, 2), 2.0f);
}

TEST(CylinderShape, PlaceOutsideACoincidentCylinderPushesAlongX) {
  CCollisionCylinderExt other;
  other.radius = 2;
  other.height = 10;
  TestCylinder c(0, 0, 0, 1, 10);
  CLDistance3D d;
  c.Intersects(static_cast<ICollisionObject&>(other), d);
  // With both centres at the origin there is no direction between them, so the cylinder is pushed
  // along +x to the radius sum 1 + 2 = 3.
  c.PlaceOutside(other, d);
  ExpectPoint(c.center, 3, 0, 0);
}

TEST(CylinderShape, BoundingBoxUsesTheFullHeightEachWay) {
  TestCylinder c(0, 0, 0, 2, 10);
  // The radius 2 bounds x and y, and the full height 10 is taken both up and down.
  CLBoundingBox b = c.GetBoundingBox();
  ExpectPoint(b.min, -2, -2, -10);
  ExpectPoint(b.max, 2, 2, 10);
}

TEST(CircularMovement, RevolutionDirection) {
  TestCylinder c(0, 0, 0, 1, 10);
  // With the orbit centre to the right, moving towards +y gives -1, moving towards -y gives 1, and
  // a purely vertical velocity gives 0.
  c.orbitCenter = CLPoint2D(1, 0);
  c.velocity = CLVector3D(0, 1, 0);
  EXPECT_EQ(c.RevolutionDirection(), -1);
  c.velocity = CLVector3D(0, -1, 0);
  EXPECT_EQ(c.RevolutionDirection(), 1);
  c.velocity = CLVector3D(0, 0, 1);
  EXPECT_EQ(c.RevolutionDirection(), 0);
}

TEST(CircularMovement, StartTurnsByAtLeastOneFullStep) {
  for (float time : {0.4f, 1.0f}) {
    CCollisionCylinderExt other;
    other.radius = 1;
    other.height = 10;
    // Touching at distance 2 from the other's axis. Removing the part of (1,1) towards the axis
    // leaves a speed of 1.
    TestCylinder c(-2, 0, 0, 1, 10);
    c.velocity = CLVector3D(1, 1, 0);
    CLDistance3D d;
    c.Intersects(static_cast<ICollisionObject&>(other), d);
    float t = time;
    c.ResolveContact(static_cast<CCollisionCylinder&>(other), t, d, true);
    EXPECT_EQ(c.movementMode, MOVEMENT_CIRCULAR);
    EXPECT_EQ(c.orbitPartner, &other);
    // The cylinder turns 0.5 radians on the radius-2 orbit, an arc of 1 = speed × one full step,
    // whether 0.4 or 1 of the time remains. All of the time is used up.
    EXPECT_NEAR(c.center.x, -2 * std::cos(0.5), 1e-5) << time;
    EXPECT_NEAR(c.center.y, 2 * std::sin(0.5), 1e-5) << time;
    EXPECT_NEAR(c.velocity.HorizontalLength(), 1.0f, 1e-6);
    EXPECT_EQ(t, 0.0f);
  }
}

TEST(CircularMovement, NoHorizontalSpeedLeftMeansNoCircling) {
  CCollisionCylinderExt other;
  other.radius = 1;
  other.height = 10;
  TestCylinder c(-2, 0, 0, 1, 10);
  // All the horizontal speed points at the other's axis, so nothing is left to circle with. It
  // stays straight and rises 2 × 0.5 = 1 in the remaining time.
  c.velocity = CLVector3D(1, 0, 2);
  CLDistance3D d;
  c.Intersects(static_cast<ICollisionObject&>(other), d);
  float t = 0.5f;
  c.ResolveContact(static_cast<CCollisionCylinder&>(other), t, d, true);
  EXPECT_EQ(c.movementMode, MOVEMENT_STRAIGHT);
  ExpectPoint(c.center, -2, 0, 1);
  EXPECT_EQ(t, 0.0f);
}

TEST(CircularMovement, MeetingThePartnerAgainGoesStraight) {
  CCollisionCylinderExt other;
  other.radius = 1;
  other.height = 10;
  // Already circling this partner and overlapping it (1.5 < 1 + 1), Respond switches back to
  // straight movement and separates the two.
  TestCylinder c(-1.5f, 0, 0, 1, 10);
  c.velocity = CLVector3D(1, 0, 0);
  c.movementMode = MOVEMENT_CIRCULAR;
  c.orbitPartner = &other;
  CLDistance3D d;
  ICollisionObject& o = other;
  ASSERT_TRUE(c.Intersects(o, d));
  float t = 0.0f;
  EXPECT_TRUE(c.Respond(o, d, t));
  EXPECT_EQ(c.movementMode, MOVEMENT_STRAIGHT);
  EXPECT_FALSE(c.Intersects(o, d));
}

TEST(CircularMovement, CoincidentAxesKeepAFiniteVelocity) {
  // Two cylinders on the same axis have no orbit tangent: nothing may turn
  // into NaN.
  CCollisionCylinderExt other;
  other.radius = 1;
  other.height = 10;
  // Both radii end up 0 and the axes coincide; the only check is that no NaN appears.
  TestCylinder c(0, 0, 0, 0, 10);
  other.radius = 0;
  c.velocity = CLVector3D(0, 0, 1);
  CLDistance3D d;
  float t = 1.0f;
  c.ResolveContact(static_cast<CCollisionCylinder&>(other), t, d, true);
  EXPECT_FALSE(std::isnan(c.center.x) || std::isnan(c.center.y) || std::isnan(c.velocity.x));
}

TEST(RinkPieces, HeadingDegrees) {
  // Headings count from +x towards -y: (0,-1) is 90 and (0,1) is 270.
  EXPECT_NEAR(HeadingDegrees(0, 0, 1, 0), 0.0, 1e-9);
  EXPECT_NEAR(HeadingDegrees(0, 0, 0, -1), 90.0, 1e-9);
  EXPECT_NEAR(HeadingDegrees(0, 0, -1, 0), 180.0, 1e-9);
  EXPECT_NEAR(HeadingDegrees(0, 0, 0, 1), 270.0, 1e-9);
}

TEST(RinkPieces, BoardsBounceDirectHitsAndGuideGlancingOnes) {
  struct Case {
    float vx, vy;
    bool direct;
    float ex, ey;
  } cases[] = {
      {0, -2, true, 0, 0.2f},  // straight into north boards: a tenth of the speed, mirrored
      {5 * std::cos(20 * 3.14159265f / 180), -5 * std::sin(20 * 3.14159265f / 180), false, 5, 0},
  };
  for (const Case& k : cases) {
    CCollisionBoards boards;
    SetBox(boards, 0, -10, -5, 100, 0, 5);
    boards.orientation = 0;
    CCollisionCylinderExt p;
    p.center = CLPoint3D(50, 0.5f, 0);
    p.radius = 1;
    p.height = 10;
    p.velocity = CLVector3D(k.vx, k.vy, 0);
    ContactList list{&boards};
    float time = 1.0f;
    // Straight in at speed 2 bounces out at 0.2. The 20-degree glance, below the 30 degrees the
    // model in test_model.cpp treats as direct, keeps its speed 5 along the boards. The time stays
    // 1 either way.
    p.ResolveContacts(list, time, true);
    EXPECT_EQ(p.signal, k.direct ? CS_DIRECT_COLLISION : CS_NO_SIGNAL);
    EXPECT_NEAR(p.velocity.x, k.ex, 1e-5);
    EXPECT_NEAR(p.velocity.y, k.ey, 1e-5);
    EXPECT_EQ(time, 1.0f);
  }
}

TEST(RinkPieces, GoalMouthScoresAndPostsPushOut) {
  struct Case {
    float x;
    int signal;
    float ex, ey, vy;
  } cases[] = {{50, CS_GOAL_SCORED, 50, 1, 0}, {41, CS_NO_SIGNAL, 41, -1, 0}};
  for (const Case& k : cases) {
    CCollisionGoal goal;
    SetBox(goal, 40, 0, -5, 60, 10, 5);
    goal.orientation = 0;
    CCollisionCylinderExt p;
    p.center = CLPoint3D(k.x, 1, 0);
    p.radius = 2;
    p.height = 10;
    p.velocity = CLVector3D(0, 3, 0);
    CLDistance3D d;
    ICollisionObject& o = goal;
    ASSERT_TRUE(p.Intersects(o, d));
    ASSERT_TRUE(p.IsApproaching(o, d));
    float time = 0.0f;
    EXPECT_TRUE(p.Respond(o, d, time));
    EXPECT_EQ(goal.signal, k.signal);
    ExpectPoint(p.center, k.ex, k.ey, 0);
    EXPECT_EQ(p.velocity.y, k.vy);
  }
}

TEST(RinkPieces, SecondContactOnlyStopsTheHorizontalMovement) {
  CCollisionBoards boards;
  CCollisionCylinderExt p, q;
  p.velocity = CLVector3D(3, 4, 1);
  ContactList list{&boards, &q};
  float time = 1.0f;
  // A second contact only zeroes the horizontal velocity, keeping z = 1 and raising no signal.
  p.ResolveContacts(list, time, true);
  ExpectPoint(p.velocity, 0, 0, 1);
  EXPECT_EQ(p.signal, CS_NO_SIGNAL);
}

TEST(RinkPieces, CornerOfRadiusZeroMovesNothing) {
  CCollisionRinkCorner corner;
  corner.height = 10;
  CCollisionCylinderExt p;
  p.center = CLPoint3D(-1, -1, 0);
  p.radius = 1;
  p.height = 10;
  p.velocity = CLVector3D(-1, -1, 0);
  CLDistance3D d;
  float time = 0.0f;
  // A corner of radius 0 still lets Respond succeed, and the player stays where it was.
  EXPECT_TRUE(p.Respond(static_cast<ICollisionObject&>(corner), d, time));
  ExpectPoint(p.center, -1, -1, 0);
}

TEST(RinkPieces, CornerBouncesRadialHitsAndGuidesGlancingOnes) {
  const float k = std::sqrt(0.5f);
  struct Case {
    float vx, vy;
    bool direct;
  } cases[] = {{-k, -k, true}, {k, -k, false}};
  for (const Case& c : cases) {
    CCollisionRinkCorner corner;
    corner.radius = 50;
    corner.height = 10;
    corner.orientation = 0;  // north-west
    CCollisionCylinderExt p;
    p.center = CLPoint3D(-30, -30, 0);
    p.radius = 1;
    p.height = 10;
    // The player is about 42.4 from the corner's centre, inside its radius of 50. (-k,-k) runs
    // straight outwards, (k,-k) runs along the curve.
    p.velocity = CLVector3D(c.vx, c.vy, 0.5f);
    ContactList list{&corner};
    float time = 1.0f;
    p.ResolveContacts(list, time, true);
    if (c.direct) {
      EXPECT_EQ(p.signal, CS_DIRECT_COLLISION);
      // A radial hit keeps 0.11 of the unit speed, points back inwards and loses its vertical
      // part. A glancing hit keeps both its speed and its z. The centre does not move in either
      // case.
      EXPECT_NEAR(p.velocity.HorizontalLength(), 0.11f, 1e-5);
      EXPECT_GT(p.velocity.x, 0.0f);  // back towards the corner's centre
      EXPECT_GT(p.velocity.y, 0.0f);
      EXPECT_EQ(p.velocity.z, 0.0f);
    } else {
      EXPECT_EQ(p.signal, CS_NO_SIGNAL);
      EXPECT_NEAR(p.velocity.HorizontalLength(), 1.0f, 1e-5);  // the speed is kept
      EXPECT_EQ(p.velocity.z, 0.5f);
    }
    ExpectPoint(p.center, -30, -30, 0);
  }
}
