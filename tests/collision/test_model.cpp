// Collision cases checked against a model written apart from the library:
// plain double arithmetic as the algorithms state it, every stored value
// rounded to float through a volatile store (which no optimisation level may
// remove), compared bit for bit with what the library gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "geometry/cl_object.h"
#include "geometry/cl_quadtree.h"

using namespace tl_collision_library;

namespace {

float R(double v) {
  volatile float f = static_cast<float>(v);
  return f;
}

const int kGoalNorth = 0, kGoalSouth = 1;  // goal orientations

const double kDegToRad = 3.141592653589793 * (1.0 / 180.0);

double Heading(double ax, double ay, double bx, double by) {
  return std::fmod(360.0 - std::atan2(by - ay, bx - ax) * 180.0 / 3.141592653589793, 360.0);
}

// The common points of two circles, the chord written as u = k*w + m; the
// result lists n, then u1, w1, u2, w2.
std::vector<float> ModelChord(double c1u, double c1w, double r1, double c2u, double c2w, double r2) {
  double k = (c2w - c1w) / (c1u - c2u);
  double m = ((c1u * c1u - c2u * c2u) + (c1w * c1w - c2w * c2w) + (r2 * r2 - r1 * r1)) / (2.0 * (c1u - c2u));
  double A = k * k + 1.0;
  double B = 2.0 * k * m - 2.0 * k * c1u - 2.0 * c1w;
  double C = c1w * c1w + c1u * c1u + m * m - 2.0 * m * c1u - r1 * r1;
  if (B * B < 4.0 * A * C || A == 0.0) return {0};
  double s = std::sqrt(B * B - 4.0 * A * C);
  float w1 = R((s - B) / (2.0 * A));
  float w2 = R((-B - s) / (2.0 * A));
  float u1 = R(m + k * w1);
  float u2 = R(m + k * w2);
  return {(u1 == u2 && w1 == w2) ? 1.0f : 2.0f, u1, w1, u2, w2};
}

std::vector<float> ModelCircles(float c1x, float c1y, float r1, float c2x, float c2y, float r2) {
  if (c1x != c2x) return ModelChord(c1x, c1y, r1, c2x, c2y, r2);
  // Centres on one vertical: the same chord with the axes exchanged.
  std::vector<float> r = ModelChord(c1y, c1x, r1, c2y, c2x, r2);
  if (r.size() == 5) r = {r[0], r[2], r[1], r[4], r[3]};
  return r;
}

std::vector<float> LibCircles(float c1x, float c1y, float r1, float c2x, float c2y, float r2) {
  CLPoint2D p1, p2;
  int n = IntersectCircles(CLPoint2D(c1x, c1y), r1, CLPoint2D(c2x, c2y), r2, p1, p2);
  if (n == 0) return {0};
  return {float(n), p1.x, p1.y, p2.x, p2.y};
}

struct Cyl : CCollisionCylinder {
  Cyl(float x, float y, float r) : CCollisionCylinder(SHAPE_CYLINDER, SPECIAL_NONE) {
    center = CLPoint3D(x, y, 0);
    radius = r;
    height = 10;
  }
};

// A cylinder moving at v runs into another and starts to circle it: its new
// velocity is tangent to the orbit, with the speed left after losing the part
// towards the other's axis.
std::vector<float> LibTangent(float x, float y, float r, float vx, float vy, float ox, float oy, float orad) {
  Cyl c(x, y, r), o(ox, oy, orad);
  c.velocity = CLVector3D(vx, vy, 0);
  CLDistance3D d;
  c.Intersects(static_cast<ICollisionObject&>(o), d);
  float time = 1.0f;
  c.ResolveContact(o, time, d, true);
  return {c.velocity.x, c.velocity.y};
}

std::vector<float> ModelTangent(float x, float y, float, float vx, float vy, float ox, float oy, float) {
  float wx = R(double(ox) - x), wy = R(double(oy) - y);
  float dot = R(double(vx) * wx + double(vy) * wy);
  float len = R(std::sqrt(double(wx) * wx + double(wy) * wy));
  float f = R(double(dot) / (double(len) * len));
  float ux = R(double(vx) - R(double(f) * wx)), uy = R(double(vy) - R(double(f) * wy));
  float s = R(std::sqrt(double(ux) * ux + double(uy) * uy));
  double k = (double(ox) - x) * uy - (double(oy) - y) * ux;
  float tx = R(double(s) * wy / len), ty = R(double(s) * wx / len);
  if (k > 0.0) tx = -tx;
  else ty = -ty;
  return {tx, ty};
}

// A player runs head-on into north boards: mirrored heading, speed reduced by
// the friction factor of the angle.
std::vector<float> LibBoards(float vx, float vy) {
  CCollisionCylinderExt p;
  p.center = CLPoint3D(10, 1, 0);
  p.radius = 1;
  p.height = 10;
  p.velocity = CLVector3D(vx, vy, 0);
  CCollisionBoards b;
  b.min = CLPoint3D(0, -10, -5);
  b.max = CLPoint3D(100, 0, 5);
  CLDistance3D d;
  float time = 1.0f;
  p.ResolveContact(b, time, d, true);
  return {p.velocity.x, p.velocity.y, float(p.signal)};
}

std::vector<float> ModelBoards(float vx, float vy) {
  double H = Heading(0, 0, vx, vy);
  double s = std::sqrt(double(vy) * vy + double(vx) * vx);
  double g = H >= 90.0 ? 180.0 : 0.0;
  double m = std::fmod(90.0 - H + 270.0, 360.0);
  double e = std::fabs(std::fabs(H) - std::fabs(g));
  double heading = g;
  if (e > 30.0) {
    heading = m;
    double q = e * double(0.011111111f) * double(0.9f);
    s = s - s * (q < 1.0 ? q : 1.0);
  }
  return {R(std::cos(heading * kDegToRad) * s), R(-(s * std::sin(heading * kDegToRad))),
          float(e > 30.0 ? CS_DIRECT_COLLISION : CS_NO_SIGNAL)};
}

// A player of radius 1 at (x, y) that moved by (vx, vy) responds to a goal
// (gx0, gy0)-(gx1, gy1); the result lists the goal's signal, the center and
// the velocity afterwards.
std::vector<float> LibGoal(int orientation, float gy0, float gy1, float x, float y, float vx, float vy) {
  CCollisionCylinderExt p;
  p.center = CLPoint3D(x, y, 0);
  p.radius = 1;
  p.height = 10;
  p.velocity = CLVector3D(vx, vy, 0);
  CCollisionGoal g;
  g.min = CLPoint3D(-5, gy0, -5);
  g.max = CLPoint3D(5, gy1, 5);
  g.orientation = orientation;
  CLDistance3D d;
  p.Intersects(static_cast<ICollisionObject&>(g), d);
  float time = 1.0f;
  p.Respond(static_cast<ICollisionObject&>(g), d, time);
  return {float(g.signal), p.center.x, p.center.y, p.velocity.x, p.velocity.y};
}

// The whole cylinder inside the mouth on the goal's open side: scored, and
// the player stops where it is.
std::vector<float> Scored(float x, float y) { return {float(CS_GOAL_SCORED), x, y, 0, 0}; }

// The quadtree's answer as the build describes it: a node holding more than
// five objects above depth ten splits into four quadrants, each listing the
// objects whose boxes overlap it; a query gathers the leaves its area
// overlaps. Only the nodes the area reaches are made.
struct Box {
  float x0, y0, x1, y1;
};
bool Overlap(const Box& a, const Box& b) { return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1; }

void ModelNode(const std::vector<Box>& boxes, const std::vector<int>& list, int depth, const Box& bounds,
               const Box& area, std::vector<bool>& found) {
  if (!Overlap(area, bounds)) return;
  if (depth == 10 || list.size() <= 5) {
    for (int i : list) found[i] = true;
    return;
  }
  double cx = (double(bounds.x0) + bounds.x1) / 2.0;
  float cy = float(std::trunc((double(bounds.y0) + bounds.y1) / 2.0));
  float tcx = float(std::trunc(cx));
  Box q[4] = {{tcx, bounds.y0, bounds.x1, cy},
              {tcx, cy, bounds.x1, bounds.y1},
              {bounds.x0, cy, tcx, bounds.y1},
              {bounds.x0, bounds.y0, tcx, cy}};
  for (const Box& c : q) {
    std::vector<int> sub;
    for (int i : list)
      if (Overlap(c, boxes[i])) sub.push_back(i);
    ModelNode(boxes, sub, depth + 1, c, area, found);
  }
}

std::vector<float> ModelQuery(const std::vector<Box>& boxes, const Box& root, const Box& area) {
  std::vector<int> all;
  for (size_t i = 0; i < boxes.size(); ++i) all.push_back(int(i));
  std::vector<bool> found(boxes.size());
  ModelNode(boxes, all, 0, root, area, found);
  std::vector<float> r;
  for (size_t i = 0; i < boxes.size(); ++i)
    if (found[i]) r.push_back(float(i));
  return r;
}

std::vector<float> LibQuery(const std::vector<Box>& boxes, const Box& area) {
  std::vector<std::unique_ptr<CCollisionBox>> own;
  std::vector<ICollisionObject*> list;
  for (const Box& b : boxes) {
    own.push_back(std::make_unique<CCollisionBox>());
    own.back()->min = CLPoint3D(b.x0, b.y0, 0);
    own.back()->max = CLPoint3D(b.x1, b.y1, 1);
    list.push_back(own.back().get());
  }
  CLQuadTree t(list);
  CLBoundingBox a;
  a.min = CLPoint3D(area.x0, area.y0, 0);
  a.max = CLPoint3D(area.x1, area.y1, 0);
  std::vector<ICollisionObject*> out;
  t.Query(a, out);
  std::vector<float> r;
  for (ICollisionObject* o : out)
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i] == o) r.push_back(float(i));
  return r;
}

// One big box and five small ones over its middle: every quadrant of the
// root holds all six, but deeper down the small ones fall away.
const std::vector<Box> kCluster = {{0, 0, 100, 100}, {49, 49, 51, 51}, {49, 49, 51, 51},
                                   {49, 49, 51, 51}, {49, 49, 51, 51}, {49, 49, 51, 51}};
const std::vector<Box> kCover = {{0, 0, 100, 100}, {0, 0, 100, 100}, {0, 0, 100, 100},
                                 {0, 0, 100, 100}, {0, 0, 100, 100}, {3, 3, 97, 97}};

struct Case {
  const char* name;
  std::function<std::vector<float>()> lib, model;
};

#define CIRCLES(name, ...) \
  Case { name, [] { return LibCircles(__VA_ARGS__); }, [] { return ModelCircles(__VA_ARGS__); } }
#define TANGENT(name, ...) \
  Case { name, [] { return LibTangent(__VA_ARGS__); }, [] { return ModelTangent(__VA_ARGS__); } }
#define BOARDS(name, ...) \
  Case { name, [] { return LibBoards(__VA_ARGS__); }, [] { return ModelBoards(__VA_ARGS__); } }
#define QUERY(name, boxes, root, ...)                    \
  Case {                                                 \
    name, [] { return LibQuery(boxes, Box{__VA_ARGS__}); }, \
        [] { return ModelQuery(boxes, root, Box{__VA_ARGS__}); } \
  }

const Case kCases[] = {
    // Points that floats cannot hold, with a steep chord: the rounded chord
    // coordinate feeds the other one.
    CIRCLES("CirclesSteepChord", 0.1f, 0.2f, 1.3f, 0.13f, 1.45f, 0.9f),
    CIRCLES("CirclesFarFromOrigin", 391.6f, -608.0f, 23.0f, 387.82f, -596.15f, 20.6f),
    CIRCLES("CirclesOrbit", -3.3f, 7.7f, 2.05f, -2.9f, 5.1f, 1.7f),
    // Centres on one vertical line (solved with the axes exchanged).
    CIRCLES("CirclesSharedX", 0.3f, 0.1f, 1.3f, 0.3f, 1.7f, 0.9f),
    TANGENT("TangentOneWay", 13.4f, -2.97f, 1.1f, 1.75f, 0.36f, 15.35f, -1.55f, 0.95f),
    TANGENT("TangentOtherWay", 10.1f, -3.3f, 0.7f, -0.61f, 1.37f, 9.3f, -2.2f, 0.65f),
    BOARDS("BoardsFrictionSteep", 0.18f, -3.74f),
    BOARDS("BoardsFrictionOblique", 0.4f, -0.83f),
    Case{"GoalSouthZeroDepth", [] { return LibGoal(kGoalSouth, 10, 10, 0, 10.5f, 0, -2); },
         [] { return Scored(0, 10.5f); }},
    Case{"GoalNorthZeroDepth", [] { return LibGoal(kGoalNorth, 10, 10, 0.5f, 9.5f, 0, 2); },
         [] { return Scored(0.5f, 9.5f); }},
    QUERY("QuadtreeClusterCorner", kCluster, (Box{0, 0, 100, 100}), 1, 1, 2, 2),
    QUERY("QuadtreeClusterMiddle", kCluster, (Box{0, 0, 100, 100}), 50, 50, 50, 50),
    QUERY("QuadtreeClusterNear", kCluster, (Box{0, 0, 100, 100}), 45, 45, 48, 48),
    QUERY("QuadtreeCoverEdge", kCover, (Box{0, 0, 100, 100}), 1, 1, 2, 2),
    QUERY("QuadtreeCoverInside", kCover, (Box{0, 0, 100, 100}), 70, 70, 71, 71),
};

class ModelCases : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Bits(const std::vector<float>& v) {
  std::string s;
  for (float f : v) {
    char b[48];
    snprintf(b, sizeof b, "%.9g ", double(f));
    s += b;
  }
  return s;
}

}  // namespace

TEST_P(ModelCases, LibraryMatchesTheModelBitForBit) {
  std::vector<float> lib = GetParam().lib(), model = GetParam().model();
  ASSERT_EQ(lib.size(), model.size()) << Bits(lib) << "| " << Bits(model);
  EXPECT_EQ(std::memcmp(lib.data(), model.data(), lib.size() * sizeof(float)), 0) << Bits(lib) << "| "
                                                                                  << Bits(model);
}

INSTANTIATE_TEST_SUITE_P(Collision, ModelCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });
