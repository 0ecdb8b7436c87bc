// Transforms: composition of translations and rotations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "helpers.h"

using namespace scenetest;

namespace {

InterfacePtr<ITransform> NewTransform() { return drel::DrelObject<CTransform>::Create(); }

Point Map(ITransform* t, Point p) {
  Point out{};
  t->TransformPoint(&p, &out);
  return out;
}

void ExpectNear(Point a, Point b, const char* what) {
  EXPECT_NEAR(a.x, b.x, 1e-6) << what;
  EXPECT_NEAR(a.y, b.y, 1e-6) << what;
  EXPECT_NEAR(a.z, b.z, 1e-6) << what;
}

}  // namespace

TEST(Transform, Cases) {
  struct Step {
    enum { XYZ, HPR } kind;
    float a, b, c;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Point in, out;
  };
  const Case cases[] = {
      {"identity", {}, {1, 2, 3}, {1, 2, 3}},
      {"translate", {{Step::XYZ, 1, 2, 3}}, {0, 0, 0}, {1, 2, 3}},
      {"translate twice", {{Step::XYZ, 1, 2, 3}, {Step::XYZ, 1, 2, 3}}, {0, 0, 0}, {2, 4, 6}},
      {"heading", {{Step::HPR, 90, 0, 0}}, {1, 0, 0}, {0, 1, 0}},
      {"pitch", {{Step::HPR, 0, 90, 0}}, {0, 1, 0}, {0, 0, 1}},
      {"roll", {{Step::HPR, 0, 0, 90}}, {1, 0, 0}, {0, 0, -1}},
      {"rotate then translate", {{Step::XYZ, 1, 0, 0}, {Step::HPR, 90, 0, 0}}, {1, 0, 0}, {1, 1, 0}},
  };
  for (const Case& k : cases) {
    auto t = NewTransform();
    for (const Step& s : k.steps) {
      if (s.kind == Step::XYZ) {
        Point p{s.a, s.b, s.c};
        t->xyz(&p);
      } else {
        Vector v{s.a, s.b, s.c};
        t->hpr(&v);
      }
    }
    ExpectNear(Map(t.get(), k.in), k.out, k.what);
  }
}

TEST(Transform, AttributesAndSharedBuffers) {
  auto t = NewTransform();
  Point p{1, 2, 3};
  t->xyz(&p);
  t->xyz(&p);
  EXPECT_EQ(t->xyz()->x, 1.0f);
  const Matrix before = *t->matrix();
  t->heading(45);
  EXPECT_EQ(t->hpr()->x, 45.0f);
  EXPECT_EQ(std::memcmp(&before, t->matrix(), sizeof(Matrix)), 0);
  t->MakeView(1, 2, 3, 4);
  t->MakeFrustrum(1, 2, 3, 4, 5, 6);
  t->MakeOrtho(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(std::memcmp(&before, t->matrix(), sizeof(Matrix)), 0);

  auto u = NewTransform();
  const Point* first = t->xyz();
  u->xyz();
  EXPECT_EQ(first->x, 0.0f);  // one buffer for every transform

  t->MakeIdentity();
  EXPECT_EQ(t->x(), 0.0f);
  EXPECT_EQ(t->matrix()->_11, 1.0f);
  EXPECT_EQ(t->matrix()->_41, 0.0f);

  Matrix zero_w{};
  zero_w._11 = zero_w._22 = zero_w._33 = 1.0f;
  t->matrix(&zero_w);
  Point out = Map(t.get(), {1, 1, 1});
  EXPECT_TRUE(std::isinf(out.x) || std::isnan(out.x));
  t->matrix(nullptr);  // ignored
  t->TransformPoint(nullptr, &out);
}
