// Sprites: the per-tick advance, drawing on a recording render target, the
// covered rectangle, and what a sprite without animation or frame does.
#include <cmath>
#include <limits>

#include "helpers.h"

namespace spritetest {
namespace {

using drelscene::SCENE_ADVANCE;
using drelscene::SCENE_RUN;
using drelscene::SCENE_STOP;

// Fixture for plain sprites; modules are registered before each test so the "drelsprite.Sprite"
// factory name resolves.
class SpriteTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterModules(); }
  // Builds a sprite on `anim`, attaches a fresh FrameLog as its event sink, runs it, then empties
  // the log so tests see only events caused after Run. `log` is replaced on each call, so Events()
  // reads the most recent sprite's log only.
  InterfacePtr<ISprite> Running(InterfacePtr<IImageAnim> anim) {
    auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
    EXPECT_TRUE(s);
    s->anim(anim.get());
    log = drel::DrelObject<FrameLog>::Create();
    log->sprite = s.get();
    s->RegisterEventSink(log.get());
    s->Run(nullptr);
    log->log.clear();
    return s;
  }
  // Reduces the log to (code, frame) pairs so a whole event sequence can be compared with one
  // EXPECT_EQ against a table.
  std::vector<std::pair<int32_t, uint32_t>> Events() {
    std::vector<std::pair<int32_t, uint32_t>> v;
    for (auto& e : log->log) v.push_back({e.code, e.frame});
    return v;
  }
  InterfacePtr<FrameLog> log;
};

// One tick on a 4-frame animation at 10 frames per second.
struct SeekCase {
  const char* what;
  float rate;
  // Passes left: 1 is the last pass, 0 plays on endlessly, larger values count down at each wrap
  // (3 becomes 2 in the table).
  int32_t loops;
  float startTime;  // set through the time setter before the tick
  float dt;
  uint32_t frame;
  float time;
  bool running;
  int32_t loopsAfter;
  std::vector<std::pair<int32_t, uint32_t>> events;
};

TEST_F(SpriteTest, SeekTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<SeekCase> cases = {
      {"two frames forward", 1, 1, 0.0f, 0.25f, 2, 0.25f, true, 1, {{SCENE_ADVANCE, 1}, {SCENE_ADVANCE, 2}}},
      {"same frame", 1, 1, 0.0f, 0.04f, 0, 0.04f, true, 1, {}},
      {"past the end, last pass", 1, 1, 0.35f, 0.1f, 3, 0.4f, false, 1, {{SCENE_STOP, 3}}},
      {"past the end, 3 passes", 1, 3, 0.35f, 0.1f, 0, 0.0f, true, 2, {{SCENE_RUN, 0}}},
      {"past the end, endless", 1, 0, 0.35f, 0.1f, 0, 0.0f, true, 0, {{SCENE_RUN, 0}}},
      {"backwards", -1, 1, 0.35f, 0.1f, 2, 0.25f, true, 1, {{SCENE_ADVANCE, 2}}},
      {"backwards below zero", -1, 1, 0.05f, 0.2f, 3, 0.4f, false, 1, {{SCENE_STOP, 3}}},
      // A negative time leaves frame 2^32-5; the walk down starts at the end.
      {"after a negative time", 1, 1, -0.5f, 0.8f, 3, 0.3f, true, 1, {{SCENE_ADVANCE, 3}}},
      {"NaN time", 1, 1, nan, 0.0f, 0, nan, true, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Running(Frames(4));
    s->rate(c.rate);
    s->loopCount(c.loops);
    s->time(c.startTime);
    // Anything the setters logged is dropped here, so `events` holds only what this Seek produced.
    log->log.clear();
    s->Seek(c.dt);
    EXPECT_EQ(s->currentFrame(), c.frame);
    if (std::isnan(c.time)) EXPECT_TRUE(std::isnan(s->time()));
    else EXPECT_NEAR(s->time(), c.time, 1e-6);
    // running() exists only on the concrete CSprite, which the "drelsprite.Sprite" name is
    // expected to create.
    EXPECT_EQ(static_cast<drelsprite::CSprite*>(s.get())->running(), c.running);
    EXPECT_EQ(s->loopCount(), c.loopsAfter);
    EXPECT_EQ(Events(), c.events);
  }
}

// Ten frames at 10 fps: frame 100 clamps to 9 and the time follows as 0.9; time 0.55 gives frame
// 5, since 5.5 is truncated. GetFrame accepts 0..9 only, the duration is 10 / 10 = 1 s, and rate 0
// makes the duration infinite.
TEST_F(SpriteTest, FrameAndTimeSetters) {
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Frames(10).get());
  s->currentFrame(100);
  EXPECT_EQ(s->currentFrame(), 9u);
  EXPECT_NEAR(s->time(), 0.9f, 1e-6);
  s->time(0.55f);
  EXPECT_EQ(s->currentFrame(), 5u);
  EXPECT_FALSE(s->GetFrame(-1));
  EXPECT_FALSE(s->GetFrame(10));
  EXPECT_TRUE(s->GetFrame(9));
  EXPECT_NEAR(s->duration(), 1.0f, 1e-6);
  s->rate(0.0f);
  EXPECT_TRUE(std::isinf(s->duration()));
}

// `time = k / fps` shows frame k, and setting the time the sprite reads
// changes nothing, at the common frame rates (a float time can land just
// before the start of its frame).
TEST_F(SpriteTest, TheTimeSetterLandsOnTheFrameOfEveryTime) {
  // The time is worked out in double and then narrowed to float, as a script would pass it.
  // `wrong` counts times that miss frame k; `moved` counts frames that shift when the read-back
  // time is set again.
  for (float fps : {25.0f, 29.97f, 60.0f}) {
    SCOPED_TRACE(testing::Message() << fps << " fps");
    auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
    s->anim(Frames(3000, fps).get());
    uint32_t wrong = 0, moved = 0;
    for (uint32_t k = 0; k < 3000; ++k) {
      s->time(static_cast<float>(k / static_cast<double>(fps)));
      wrong += s->currentFrame() != k;
      s->currentFrame(k);
      s->time(s->time());
      moved += s->currentFrame() != k;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(moved, 0u);
  }
}

// A child that counts its ticks and removes `victim` from `parent` in each.
struct Child : drelscene::CSceneElementImpl<drelscene::ISceneElement> {
  using Interfaces = drel::Interfaces<drelscene::ISceneElement>;
  // Sprite whose child list `victim` is removed from during this child's tick; either pointer left
  // null skips the removal.
  ISprite* parent = nullptr;
  drelscene::ISceneElement* victim = nullptr;
  // Must point at a live counter before any Seek: it is dereferenced unconditionally.
  int* ticks = nullptr;
  void Seek(float) override {
    ++*ticks;
    if (parent && victim) parent->RemoveChild(victim);
  }
};

// Children are fetched afresh at every step: a child that removes the next
// one during its own tick does not leave a released child to be ticked.
TEST_F(SpriteTest, ChildrenChangedDuringSeek) {
  int ticksA = 0, ticksB = 0;
  auto s = Running(Frames(4));
  auto a = drel::DrelObject<Child>::Create();
  auto b = drel::DrelObject<Child>::Create();
  a->ticks = &ticksA;
  b->ticks = &ticksB;
  s->AddChild(a.get());
  s->AddChild(b.get());
  a->parent = s.get();
  a->victim = b.get();
  // After this reset, removing b from the sprite releases it, so ticking a stale pointer to b
  // would touch freed memory.
  b.reset();  // the sprite holds the only reference
  s->Seek(0.05f);
  EXPECT_EQ(ticksA, 1);
  EXPECT_EQ(ticksB, 0);
  EXPECT_EQ(s->children()->Size(), 1u);
}

// A flag set before any animation is gone once one is assigned (OLD reads 0). Layers from every
// frame start switched on, and names match case-sensitively. After bit 8 is set and bit 1 cleared,
// the all-bits mask -1 reads exactly 8.
TEST_F(SpriteTest, LayerFlagsFollowTheAnimation) {
  auto img = Solid(4, 4, 0xFFFFFFFFu);
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->SetLayerFlag("OLD", 6, true);
  s->anim(Anim({{{"HEAD", 0, 0, 0, img}}, {{"ARM", 0, 0, 0, img}}}).get());
  EXPECT_EQ(s->GetLayerFlag("HEAD", drelsprite::LF_LAYER_ON), 1);
  EXPECT_EQ(s->GetLayerFlag("ARM", drelsprite::LF_LAYER_ON), 1);
  EXPECT_EQ(s->GetLayerFlag("head", drelsprite::LF_LAYER_ON), 0);
  EXPECT_EQ(s->GetLayerFlag("OLD", 6), 0);
  s->SetLayerFlag("HEAD", 8, true);
  s->SetLayerFlag("HEAD", 1, false);
  EXPECT_EQ(s->GetLayerFlag("HEAD", -1), 8);
}

// `imageFlags` are the MOUTH layer's flags, `mask` the sprite's render mask, and `drawn` whether
// MOUTH is queued beside BASE.
struct RenderCase {
  const char* what;
  int32_t imageFlags;
  int32_t mask;
  bool layerOn;
  bool drawn;
};

// A layer with flags 4 is drawn when the mask shares that bit (4 or 5) and skipped for 0 or 2. A
// layer with flags 0 is drawn even under mask 0, and a switched-off layer never is. BASE is always
// drawn, hence 2 versus 1 images.
TEST_F(SpriteTest, RenderMaskAndLayerFlags) {
  const std::vector<RenderCase> cases = {
      {"flags 4, mask 4", 4, 4, true, true},  {"flags 4, mask 5", 4, 5, true, true},
      {"flags 4, mask 0", 4, 0, true, false}, {"flags 4, mask 2", 4, 2, true, false},
      {"flags 0, mask 0", 0, 0, true, true},  {"switched off", 0, 0, false, false},
  };
  auto img = Solid(4, 4, 0xFFFFFFFFu);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen;
    auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
    s->anim(Anim({{{"BASE", 0, 0, 0, img}, {"MOUTH", 0, 0, c.imageFlags, img}}}).get());
    s->renderMask(c.mask);
    s->SetLayerFlag("MOUTH", drelsprite::LF_LAYER_ON, c.layerOn);
    s->Render(screen.cam());
    EXPECT_EQ(screen.images().size(), c.drawn ? 2u : 1u);
  }
}

struct PlaceCase {
  const char* what;
  bool h, v;
  Rect dst;
};

// The position (100.7, 200.2) is used as (100, 200) and the layer is offset by (-50, 3), so plain
// dst is (50, 203, 30, 20). A horizontal mirror puts x at 2*100 - 50 - 30 = 120 and negates the
// width; a vertical one puts y at 2*200 - 203 - 20 = 177 and negates the height. The source
// rectangle stays the whole image, and opacity arrives as the draw's alpha.
TEST_F(SpriteTest, RenderPlacesAndMirrors) {
  auto img = Solid(30, 20, 0xFFFFFFFFu);
  const std::vector<PlaceCase> cases = {
      {"plain", false, false, {50, 203, 30, 20}},
      {"mirrored horizontally", true, false, {120, 203, -30, 20}},
      {"mirrored vertically", false, true, {50, 177, 30, -20}},
      {"both", true, true, {120, 177, -30, -20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Screen screen;
    auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
    s->anim(Anim({{{"BODY", -50, 3, 0, img}}}).get());
    drelscene::Point p{100.7f, 200.2f, 9};
    s->position(&p);
    s->hFlip(c.h);
    s->vFlip(c.v);
    s->opacity(0.5f);
    s->Render(screen.cam());
    ASSERT_EQ(screen.images().size(), 1u);
    const auto& r = screen.images()[0];
    EXPECT_EQ(r.image->GetIdentity(), img->GetIdentity());
    EXPECT_EQ(r.alpha, 0.5f);
    EXPECT_EQ(std::vector<int32_t>({r.dst.x, r.dst.y, r.dst.width, r.dst.height}),
              std::vector<int32_t>({c.dst.x, c.dst.y, c.dst.width, c.dst.height}));
    EXPECT_EQ(std::vector<int32_t>({r.src.x, r.src.y, r.src.width, r.src.height}),
              std::vector<int32_t>({0, 0, 30, 20}));
  }
}

// The animation's palette is lent to the target while the layers are
// queued and cleared afterwards.
TEST_F(SpriteTest, RenderLendsThePalette) {
  Screen screen;
  auto pal = Palette({0xFF000000u, 0xFFFF0000u});
  auto img = MakeImage(4, 4, PXL_PAL8);
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"BODY", 0, 0, 0, img}}}, 10.0f, pal.get()).get());
  s->Render(screen.cam());
  ASSERT_EQ(screen.images().size(), 1u);
  // The queued draw carries the animation's palette, yet the target holds none once Render
  // returns.
  EXPECT_EQ(screen.images()[0].palette.get(), pal.get());
  EXPECT_FALSE(screen.target->palette());
}

// A covers x 150..180, y 0..20 and B covers x 95..105, y 10..60, so their union is (95, 0, 85,
// 60). Mirroring reflects it about 2*100: x = 200 - 85 - 95 = 20.
TEST_F(SpriteTest, RenderRect) {
  auto a = Solid(30, 20, 0xFFFFFFFFu);
  auto b = Solid(10, 50, 0xFFFFFFFFu);
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"A", 50, 0, 0, a}, {"B", -5, 10, 0, b}}}).get());
  drelscene::Point p{100, 0, 0};
  s->position(&p);
  auto r = *s->renderRect();
  EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}), std::vector<int32_t>({95, 0, 85, 60}));
  s->hFlip(true);
  r = *s->renderRect();
  EXPECT_EQ(r.x, 200 - 85 - 95);
  s->SetLayerFlag("A", drelsprite::LF_LAYER_ON, false);
  s->SetLayerFlag("B", drelsprite::LF_LAYER_ON, false);
  s->hFlip(false);
  r = *s->renderRect();
  // With no layer on, the union is (0, 0, -10000, -10000), and mirroring that by the same formula
  // gives 200 + 10000 - 0 = 10200.
  EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}), std::vector<int32_t>({0, 0, -10000, -10000}));
  s->hFlip(true);
  EXPECT_EQ(s->renderRect()->x, 10200);
}

// A sprite with no animation, an animation without frames, a frame past the
// end, and a layer without image: nothing is drawn, covered or hit, and
// nothing crashes.
TEST_F(SpriteTest, MissingAnimationFrameOrImage) {
  Screen screen;
  auto collider = drel::DrelObject<PointCollider>::Create();

  // No animation at all: every call must return quietly, and readers give 0.
  auto none = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  none->Run(nullptr);
  none->Seek(0.5f);
  none->time(0.7f);
  none->currentFrame(3);
  EXPECT_EQ(none->currentFrame(), 0u);
  EXPECT_EQ(none->frameCount(), 0u);
  EXPECT_EQ(none->duration(), 0.0f);
  none->Render(screen.cam());
  EXPECT_FALSE(none->Intersect(collider.get()));
  EXPECT_EQ(none->renderRect()->width, 0);

  // An animation without frames keeps its sprite at frame 0: stopping at
  // its end, and the frame and time setters.
  auto empty = Running(Anim({}));
  empty->Seek(0.2f);
  EXPECT_EQ(empty->currentFrame(), 0u);
  EXPECT_EQ(Events(), (std::vector<std::pair<int32_t, uint32_t>>{{SCENE_STOP, 0u}}));
  for (float t : {0.7f, -0.5f}) {
    empty->time(t);
    EXPECT_EQ(empty->currentFrame(), 0u);
  }
  empty->currentFrame(3);
  EXPECT_EQ(empty->currentFrame(), 0u);
  // With no frames, even frame 0 has no frame object.
  EXPECT_FALSE(empty->GetFrame(static_cast<int32_t>(empty->currentFrame())));
  empty->Render(screen.cam());
  EXPECT_FALSE(empty->Intersect(collider.get()));
  auto r = *empty->renderRect();
  EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.width, r.height}), std::vector<int32_t>({0, 0, 0, 0}));

  // The time setter moves past the end without clamping.
  auto past = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  past->anim(Frames(2).get());
  // 5 s at 10 fps gives frame 50 of a 2-frame animation, which has no layers to hit or cover.
  past->time(5.0f);
  EXPECT_EQ(past->currentFrame(), 50u);
  EXPECT_FALSE(past->Intersect(collider.get()));
  EXPECT_EQ(past->renderRect()->width, 0);
  past->Render(screen.cam());  // Render clamps to the last frame
  EXPECT_EQ(past->currentFrame(), 1u);
  EXPECT_EQ(screen.images().size(), 1u);

  // A layer whose image is null is skipped by drawing and hit testing alike.
  auto imageless = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  imageless->anim(Anim({{{"GHOST", 0, 0, 0, nullptr}}}).get());
  screen.images().clear();
  imageless->Render(screen.cam());
  EXPECT_TRUE(screen.images().empty());
  EXPECT_FALSE(imageless->Intersect(collider.get()));
  EXPECT_TRUE(collider->hits.empty());
}

// CreateComponent gives null for an interface the class lacks, an unknown name, or a name in the
// wrong case.
TEST_F(SpriteTest, ComponentFactory) {
  EXPECT_EQ(drelsprite::CreateComponent("Sprite", &drelsprite::ITalkieSprite::kIid), nullptr);
  EXPECT_EQ(drelsprite::CreateComponent("Sprite2", &ISprite::kIid), nullptr);
  EXPECT_EQ(drelsprite::CreateComponent("sprite", &ISprite::kIid), nullptr);
  auto talkie = InterfacePtr<ISprite>::adopt(
      static_cast<ISprite*>(drelsprite::CreateComponent("TalkieSprite", &ISprite::kIid)));
  ASSERT_TRUE(talkie);
  EXPECT_TRUE(drel::Query<drelsprite::ITalkieSprite>(talkie));
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  EXPECT_TRUE(drel::Query<drelscene::ISceneElement>(s));
  // A plain sprite starts with render mask 0 (the talking sprite's default is 1) and full opacity.
  EXPECT_EQ(s->renderMask(), 0);
  EXPECT_EQ(s->opacity(), 1.0f);
}

}  // namespace
}  // namespace spritetest
