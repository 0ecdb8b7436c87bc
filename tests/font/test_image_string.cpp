// Image strings: the rebuild rules, the anchor rectangle and drawing through
// a camera's render target.
#include <cmath>
#include <functional>
#include <limits>

#include "drelgraphics/layer_impl.h"
#include "helpers.h"
#include "recording_target.h"

using namespace fonttest;
using drelfont::CImageString;
using drelfont::IFont;
using drelscene::Point;

namespace {

// A font that records what it is asked to draw and answers with an image
// of a set size, or with layers of set sizes.
class CountingFont : public IFont {
 public:
  using Interfaces = drel::Interfaces<IFont>;
  // Counts CreateImageString calls, so the tests measure rebuilds as the difference in this count
  // before and after a setter.
  int calls = 0;
  std::string text;
  std::vector<int32_t> args;  // box, justifications, flags of the last call
  // Size of the single image returned without IMGSTR_MULTI_IMAGE; the 31 x 10 here is the width
  // and height behind every expected rectangle in RenderRect.
  int32_t w = 31, h = 10;
  // Each pair becomes one layer of that width and height, in this order, when IMGSTR_MULTI_IMAGE
  // is set.
  std::vector<std::pair<int32_t, int32_t>> layers{{3, 10}, {4, 12}, {5, 8}};
  // When set, a call is still counted and recorded but returns null, so the string's
  // failed-rebuild path can be tested.
  bool fail = false;

  const char* id() override { return "counting"; }
  int32_t baselineY() override { return 0; }
  const drelfont::AsciiData* asciiData() override { return &ascii_; }
  const Rect* GetCharRect(uint8_t) override { return nullptr; }
  const Rect* GetStringRect(const char*) override { return nullptr; }
  // Records the text and arguments first, so a failing call is still seen, then answers null, a
  // layer sequence or one image of w x h.
  InterfacePtr<drel::IObject> CreateImageString(const char* t, int32_t cw, int32_t ch, drelfont::HorizontalJustification hj,
                                                drelfont::VerticalJustification vj, int32_t flags) override {
    ++calls;
    text = t;
    args = {cw, ch, hj, vj, flags};
    if (fail) return {};
    if (flags & drelfont::IMGSTR_MULTI_IMAGE) {
      auto seq = drel::DrelObject<drelgraphics::CImageLayerSeq>::Create();
      for (auto [lw, lh] : layers) {
        auto layer = drel::DrelObject<drelgraphics::CImageLayer>::Create();
        layer->image(drel::DrelObject<FakeImage>::Create(lw, lh).get());  // a size, no pixels
        const Point far{1000, 1000, 0};  // not used by Render
        layer->pos(&far);
        // Inserting at Size() appends, so the layers stay in the order of the layers field, which
        // Render's left-to-right placement is checked against.
        seq->Insert(int32_t(seq->Size()), layer.get());
      }
      return drel::Query<drel::IObject>(seq);
    }
    return drel::Query<drel::IObject>(Graphics()->CreateImage(w, h, drelgraphics::PXL_A8R8G8B8));
  }

 private:
  drelfont::AsciiData ascii_{};
};

// Only target() keeps state; it is null until set, which gives the "no target" case in the render
// test.
class FakeCamera : public drelgraphics::ICamera {
 public:
  using Interfaces = drel::Interfaces<drelgraphics::ICamera>;
  void Render() override {}
  void SetFOV(float, float) override {}
  void GetFOV(float*, float*) override {}
  void SetNearFar(float, float) override {}
  void GetNearFar(float*, float*) override {}
  void MoveCamera(float, float, float) override {}
  void position(const Point*) override {}
  const Point* position() override { return &p_; }
  void heading(float) override {}
  float heading() override { return 0; }
  void pitch(float) override {}
  float pitch() override { return 0; }
  void roll(float) override {}
  float roll() override { return 0; }
  InterfacePtr<drelscene::ITransform> CameraToWorld() override { return {}; }
  InterfacePtr<drelscene::ITransform> WorldToCamera() override { return {}; }
  void target(drelgraphics::IRenderTarget* t) override { target_ = t; }
  InterfacePtr<drelgraphics::IRenderTarget> target() override { return target_; }
  void scene(drelscene::ISceneElement*) override {}
  InterfacePtr<drelscene::ISceneElement> scene() override { return {}; }

 private:
  Point p_{};
  InterfacePtr<drelgraphics::IRenderTarget> target_;
};

// Flattens a rectangle to x, y, width, height so whole rectangles compare in one EXPECT_EQ.
std::vector<int32_t> R(const Rect* r) { return {r->x, r->y, r->width, r->height}; }

// Each test gets a new string, created after Install().
InterfacePtr<CImageString> NewString() {
  Install();
  return drel::DrelObject<CImageString>::Create();
}

TEST(ImageString, Fresh) {
  auto s = NewString();
  EXPECT_STREQ(s->text(), "");
  EXPECT_EQ(R(s->renderRect()), (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(s->width(), 0);
  EXPECT_EQ(s->height(), 0);
  EXPECT_EQ(s->opacity(), 1.0f);
  EXPECT_EQ(s->hJustify(), drelfont::HJUSTIFY_CENTER);
  EXPECT_EQ(s->vJustify(), drelfont::VJUSTIFY_CENTER);
  // ORing the three values lets one check prove that all of them are zero.
  EXPECT_EQ(s->constrainedWidth() | s->constrainedHeight() | s->flags(), 0);
  EXPECT_FALSE(s->font());
  // The string answers a query for ISceneElement.
  EXPECT_TRUE(drel::Query<drelscene::ISceneElement>(s));
}

TEST(ImageString, RebuildRules) {
  auto s = NewString();
  auto f = drel::DrelObject<CountingFont>::Create();
  auto g = drel::DrelObject<CountingFont>::Create();
  s->font(f.get());
  EXPECT_EQ(f->calls, 0);  // no text yet
  // A byte above 0x7F reaches the font unchanged.
  ASSERT_TRUE(s->SetText("Hi \xE9"));
  EXPECT_EQ(f->calls, 1);
  EXPECT_EQ(f->text, "Hi \xE9");

  const Point p{3, 4, 5};
  struct Step {
    const char* what;
    std::function<void()> act;
    int rebuilds;
  } steps[] = {
      {"same font", [&] { s->font(f.get()); }, 0},
      {"same justifications", [&] { s->hJustify(drelfont::HJUSTIFY_CENTER), s->vJustify(drelfont::VJUSTIFY_CENTER); }, 0},
      {"same box and flags", [&] { s->constrainedWidth(0), s->constrainedHeight(0), s->flags(0); }, 0},
      {"position", [&] { s->position(&p); }, 0},
      {"opacity", [&] { s->opacity(0.5f); }, 0},
      {"hJustify", [&] { s->hJustify(drelfont::HJUSTIFY_RIGHT); }, 1},
      {"vJustify", [&] { s->vJustify(drelfont::VJUSTIFY_BOTTOM); }, 1},
      {"constrainedWidth", [&] { s->constrainedWidth(40); }, 1},
      {"constrainedHeight", [&] { s->constrainedHeight(-2); }, 1},
      {"flags", [&] { s->flags(drelfont::IMGSTR_CLIP); }, 1},
      {"SetText, even the same", [&] { s->SetText("Hi \xE9"); }, 1},
  };
  // The difference in the call count is the number of rebuilds for that step, and SCOPED_TRACE
  // names the step that fails.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int before = f->calls;
    step.act();
    EXPECT_EQ(f->calls - before, step.rebuilds);
  }
  // The last call shows that every changed setting reached the font, a negative height of -2
  // included, with no clamping.
  EXPECT_EQ(f->args, (std::vector<int32_t>{40, -2, drelfont::HJUSTIFY_RIGHT, drelfont::VJUSTIFY_BOTTOM,
                                           drelfont::IMGSTR_CLIP}));
  // Position is kept even though it never rebuilds.
  EXPECT_EQ(s->position()->z, 5.0f);
  s->font(g.get());  // another font renders again
  EXPECT_EQ(g->calls, 1);
  EXPECT_EQ(s->font().get(), static_cast<IFont*>(g.get()));
}

// The expected rectangles follow from the 31 x 10 image, e.g. centre: 100 - 31/2 = 85 and 50 -
// 10/2 = 45; right bottom: 100 - 31 = 69 and 50 - 10 = 40. Unknown justifications act as left and
// top, and out-of-range floats saturate, with NaN giving 0.
TEST(ImageString, RenderRect) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    Point p;
    int32_t hj, vj;
    std::vector<int32_t> rect;
  } cases[] = {
      {"centre", {100.7f, 50.2f, 0}, 0, 0, {85, 45, 31, 10}},
      {"left top, truncated toward zero", {-3.5f, 2.9f, 0}, 1, 1, {-3, 2, 31, 10}},
      {"right bottom edges at the position", {100, 50, 0}, 2, 2, {69, 40, 31, 10}},
      {"unknown justifications", {7.5f, 8.5f, 0}, 5, -1, {7, 8, 31, 10}},
      {"saturated and NaN", {1e20f, nan, 0}, 1, 1, {INT32_MAX, 0, 31, 10}},
      {"saturated below", {-inf, inf, 0}, 1, 1, {INT32_MIN, INT32_MAX, 31, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new string and font for each case, so no earlier case leaves settings behind.
    auto s = NewString();
    auto f = drel::DrelObject<CountingFont>::Create();
    s->font(f.get());
    s->hJustify(drelfont::HorizontalJustification(c.hj));
    s->vJustify(drelfont::VerticalJustification(c.vj));
    s->position(&c.p);
    // The text itself is irrelevant, because the fake font always answers 31 x 10.
    ASSERT_TRUE(s->SetText("x"));
    EXPECT_EQ(R(s->renderRect()), c.rect);
  }
}

TEST(ImageString, TextIsKeptOnlyWhenItRenders) {
  auto s = NewString();
  // With no font, SetText fails and keeps nothing.
  EXPECT_FALSE(s->SetText("early"));
  EXPECT_STREQ(s->text(), "");
  auto f = drel::DrelObject<CountingFont>::Create();
  s->font(f.get());
  EXPECT_STREQ(s->text(), "");  // not brought back
  EXPECT_EQ(s->width(), 0);
  // An empty text also fails, even with a font.
  EXPECT_FALSE(s->SetText(""));
  EXPECT_TRUE(s->SetText("ok"));
  EXPECT_EQ(s->width(), 31);
  // A setter whose rebuild fails keeps the text but drops the image.
  f->fail = true;
  // The rebuild triggered by this setter fails: text survives, but width and the rectangle's width
  // drop to 0.
  s->constrainedWidth(5);
  EXPECT_STREQ(s->text(), "ok");
  EXPECT_EQ(s->width(), 0);
  EXPECT_EQ(R(s->renderRect())[2], 0);
  // A failed SetText, unlike a failed setter rebuild, clears the text.
  EXPECT_FALSE(s->SetText("again"));
  EXPECT_STREQ(s->text(), "");
}

TEST(ImageString, RenderThroughTheCameraTarget) {
  auto s = NewString();
  auto f = drel::DrelObject<CountingFont>::Create();
  auto camera = drel::DrelObject<FakeCamera>::Create();
  auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
  s->font(f.get());
  s->hJustify(drelfont::HJUSTIFY_LEFT);
  s->vJustify(drelfont::VJUSTIFY_TOP);
  const Point p{10, 20, 0};
  s->position(&p);
  s->opacity(0.25f);
  ASSERT_TRUE(s->SetText("one two"));

  // Neither a camera without a target nor a null camera draws anything.
  s->Render(camera.get());  // no target: nothing
  s->Render(nullptr);
  camera->target(target.get());
  s->Render(camera.get());  // not running: drawn all the same
  ASSERT_EQ(target->images.size(), 1u);
  // Opacity reaches the target as the draw's alpha.
  EXPECT_EQ(target->images[0].alpha, 0.25f);
  // Left/top justification puts the rectangle's corner at the position (10, 20), and the size is
  // the image's.
  EXPECT_EQ(R(&target->images[0].dst), (std::vector<int32_t>{10, 20, 31, 10}));
  EXPECT_FALSE(target->images[0].hasSrc);

  // Layers: one row from the rectangle's left edge, each at its own size;
  // the switch rebuilds and swaps the image for layers and back.
  s->flags(drelfont::IMGSTR_MULTI_IMAGE);
  // Width is the sum of the layer widths, 3 + 4 + 5 = 12, and height is the largest layer height,
  // 12.
  EXPECT_EQ(s->width(), 12);
  EXPECT_EQ(s->height(), 12);
  target->images.clear();
  s->Render(camera.get());
  ASSERT_EQ(target->images.size(), 3u);
  // The pen starts at the rectangle's left edge, 10, and advances by each layer's width: 10, 13,
  // 17. All layers share y 20, and each layer's own pos of 1000 is ignored.
  EXPECT_EQ(R(&target->images[0].dst), (std::vector<int32_t>{10, 20, 3, 10}));
  EXPECT_EQ(R(&target->images[1].dst), (std::vector<int32_t>{13, 20, 4, 12}));
  EXPECT_EQ(R(&target->images[2].dst), (std::vector<int32_t>{17, 20, 5, 8}));
  s->flags(0);
  // Clearing the flag rebuilds back to the single 31-wide image.
  EXPECT_EQ(s->width(), 31);
}

TEST(ImageString, LayerWidthsSaturateAndThePenWraps) {
  auto s = NewString();
  auto f = drel::DrelObject<CountingFont>::Create();
  f->layers = {{INT32_MAX, 1}, {INT32_MAX, 1}, {5, 1}};
  auto camera = drel::DrelObject<FakeCamera>::Create();
  auto target = drel::DrelObject<drelsupport::CRecordingTarget>::Create();
  camera->target(target.get());
  s->font(f.get());
  s->flags(drelfont::IMGSTR_MULTI_IMAGE);
  s->hJustify(drelfont::HJUSTIFY_LEFT);
  ASSERT_TRUE(s->SetText("abc"));
  // INT32_MAX + INT32_MAX + 5 saturates to INT32_MAX rather than wrapping.
  EXPECT_EQ(s->width(), INT32_MAX);
  s->Render(camera.get());
  ASSERT_EQ(target->images.size(), 3u);
  // The pen starts at 0 and reaches INT32_MAX after the first layer.
  EXPECT_EQ(target->images[1].dst.x, INT32_MAX);
  EXPECT_EQ(target->images[2].dst.x, int32_t(2u * uint32_t(INT32_MAX)));  // wrapped to -2
}

}  // namespace
