// The pixel hit test: colours read by format, thresholds, layer selection,
// the unmirrored layout, palettes and compressed images.
#include "helpers.h"

namespace spritetest {
namespace {

class HitTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterModules(); }
};

struct ColorCase {
  const char* what;
  PixelFormat format;
  uint32_t raw;
  Color want;
  std::vector<uint32_t> palette = {};  // the image's own
};

TEST_F(HitTest, PixelColorByFormat) {
  const float k = 1.0f / 255.0f;
  const std::vector<ColorCase> cases = {
      {"565 red", PXL_R5G6B5, 0xF800, {1, 0, 0, 1}},
      {"565 blue 1", PXL_R5G6B5, 0x0001, {0, 0, 15 * k, 1}},
      {"565 green 0x21", PXL_R5G6B5, 0x21u << 5, {0, 0x87 * k, 0, 1}},
      {"1555 with alpha", PXL_A1R5G5B5, 0x8000 | (0x11u << 10), {0x8F * k, 0, 0, 1}},
      {"1555 without alpha", PXL_A1R5G5B5, 0x10u << 10, {0x80 * k, 0, 0, 0}},
      {"x555", PXL_X1R5G5B5, 0x001F, {0, 0, 1, 1}},
      {"lum8", PXL_LUM8, 0x40, {0x40 * k, 0x40 * k, 0x40 * k, 1}},
      {"a8lum8", PXL_A8LUM8, 0x8040, {0x40 * k, 0x40 * k, 0x40 * k, 0x80 * k}},
      {"rgb24", PXL_R8G8B8, 0x102030, {0x10 * k, 0x20 * k, 0x30 * k, 1}},
      {"x8888", PXL_X8R8G8B8, 0x00102030, {0x10 * k, 0x20 * k, 0x30 * k, 1}},
      {"8888", PXL_A8R8G8B8, 0x80102030, {0x10 * k, 0x20 * k, 0x30 * k, 0x80 * k}},
      {"pal8", PXL_PAL8, 1, {1, 0, 0, 0x7F * k}, {0xFF000000u, 0x7FFF0000u}},
      // Entries past the end of a short palette read 0.
      {"pal8 past the palette", PXL_PAL8, 200, {0, 0, 0, 0}, {0xFF000000u, 0x7FFF0000u}},
      {"pal8 without palette", PXL_PAL8, 1, {0, 0, 0, 0}},
      {"a8", PXL_A8, 0xFF, {0, 0, 0, 0}},
      {"a8pal8", PXL_A8PAL8, 0xFFFF, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = MakeImage(3, 2, c.format);
    ASSERT_TRUE(img);
    if (!c.palette.empty()) img->palette(Palette(c.palette).get());
    PutPixel(img.get(), 2, 1, c.raw);
    const Color got = drelsprite::ImagePixelColor(img.get(), 2, 1, nullptr);
    EXPECT_EQ(std::vector<float>({got.r, got.g, got.b, got.a}), std::vector<float>({c.want.r, c.want.g, c.want.b, c.want.a}));
    const Color outside = drelsprite::ImagePixelColor(img.get(), -1, 1, nullptr);
    EXPECT_EQ(outside.a, 0.0f);
    EXPECT_EQ(drelsprite::ImagePixelColor(img.get(), 3, 0, nullptr).a, 0.0f);
  }
}

// A layer 4x4 at (10, 20) with the sprite at the origin; the point is tested
// against the pixel at local (1, 1) unless moved.
struct HitCase {
  const char* what;
  uint32_t pixel;      // A8R8G8B8 value of local (1, 1); everything else transparent
  float threshold;
  drelscene::Point at;
  bool hFlip = false;
  bool hit;
};

TEST_F(HitTest, ThresholdsAndPlaces) {
  const std::vector<HitCase> cases = {
      {"default threshold, any alpha", 0x01FFFFFFu, 0.0f, {11, 21, 0}, false, true},
      {"alpha 0 never hits", 0x00FFFFFFu, 0.0f, {11, 21, 0}, false, false},
      {"0.5 hits 128", 0x80FFFFFFu, 0.5f, {11, 21, 0}, false, true},
      {"0.5 misses 127", 0x7FFFFFFFu, 0.5f, {11, 21, 0}, false, false},
      {"threshold equal to alpha", 0xFFFFFFFFu, 1.0f, {11, 21, 0}, false, false},
      {"NaN threshold", 0xFFFFFFFFu, std::numeric_limits<float>::quiet_NaN(), {11, 21, 0}, false, false},
      {"outside the layer", 0xFFFFFFFFu, 0.0f, {14, 21, 0}, false, false},
      // The test ignores mirroring: the drawn place misses, the unmirrored hits.
      {"mirrored: the drawn place", 0xFFFFFFFFu, 0.0f, {-12, 21, 0}, true, false},
      {"mirrored: the unmirrored place", 0xFFFFFFFFu, 0.0f, {11, 21, 0}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = Solid(4, 4, 0);
    PutPixel(img.get(), 1, 1, c.pixel);
    auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
    s->anim(Anim({{{"BODY", 10, 20, 0, img}}}).get());
    s->hFlip(c.hFlip);
    auto pc = drel::DrelObject<PointCollider>::Create();
    pc->limit = c.threshold;
    pc->at = c.at;
    EXPECT_EQ(s->Intersect(pc.get()), c.hit);
    EXPECT_EQ(pc->hits.size(), c.hit ? 1u : 0u);
    if (c.hit) {
      EXPECT_EQ(pc->hits[0], s->GetIdentity());
    }
  }
}

TEST_F(HitTest, LocalCoordinatesTruncateTowardZero) {
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"BODY", 0, 0, 0, Solid(4, 4, 0xFFFFFFFFu)}}}).get());
  auto pc = drel::DrelObject<PointCollider>::Create();
  pc->at = {-0.5f, 0, 0};
  EXPECT_TRUE(s->Intersect(pc.get()));
  pc->at = {-1.0f, 0, 0};
  EXPECT_FALSE(s->Intersect(pc.get()));
}

TEST_F(HitTest, LayerSelection) {
  auto opaque = Solid(4, 4, 0xFFFFFFFFu);
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"HEAD", 0, 0, 0, opaque}, {"MOUTH", 8, 0, 4, opaque}, {"HAT", 0, 0, 0, opaque}}}).get());
  auto pc = drel::DrelObject<PointCollider>::Create();
  // Two overlapping layers: one call of the callback, with the sprite.
  pc->at = {1, 1, 0};
  EXPECT_TRUE(s->Intersect(pc.get()));
  EXPECT_EQ(pc->hits, std::vector<const void*>({s->GetIdentity()}));
  // Switched off: never hit.
  s->SetLayerFlag("HEAD", drelsprite::LF_LAYER_ON, false);
  s->SetLayerFlag("HAT", drelsprite::LF_LAYER_ON, false);
  EXPECT_FALSE(s->Intersect(pc.get()));
  // A mouth not drawn because of the render mask can still be hit.
  s->renderMask(0);
  pc->at = {9, 1, 0};
  EXPECT_TRUE(s->Intersect(pc.get()));
  // A collider of another type is refused without another call.
  pc->kind = static_cast<drelscene::ColliderType>(1);
  pc->calls = 0;
  EXPECT_FALSE(s->Intersect(pc.get()));
  EXPECT_EQ(pc->calls, 0);
}

TEST_F(HitTest, PalettesOfPal8Layers) {
  auto img = MakeImage(2, 2, PXL_PAL8);
  PutPixel(img.get(), 0, 0, 1);
  auto pc = drel::DrelObject<PointCollider>::Create();
  // No palette anywhere: (0, 0, 0, 0), never a hit.
  auto bare = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  bare->anim(Anim({{{"BODY", 0, 0, 0, img}}}).get());
  EXPECT_FALSE(bare->Intersect(pc.get()));
  // Read through the animation's palette.
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"BODY", 0, 0, 0, img}}}, 10.0f, Palette({0, 0xFF00FF00u}).get()).get());
  EXPECT_TRUE(s->Intersect(pc.get()));
  // A short animation palette: the index lies past its end and reads 0.
  auto shortPal = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  shortPal->anim(Anim({{{"BODY", 0, 0, 0, img}}}, 10.0f, Palette({0xFF00FF00u}).get()).get());
  EXPECT_FALSE(shortPal->Intersect(pc.get()));
}

TEST_F(HitTest, CompressedLayers) {
  auto img = Solid(4, 4, 0);
  PutPixel(img.get(), 2, 2, 0xFF123456u);
  auto compressed = img->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(compressed);
  auto s = drel::CreateInstance<ISprite>("drelsprite.Sprite");
  s->anim(Anim({{{"BODY", 0, 0, 0, InterfacePtr<IImageBase>(compressed.get())}}}).get());
  auto pc = drel::DrelObject<PointCollider>::Create();
  pc->at = {2, 2, 0};
  EXPECT_TRUE(s->Intersect(pc.get()));
  pc->at = {1, 2, 0};
  EXPECT_FALSE(s->Intersect(pc.get()));
}

}  // namespace
}  // namespace spritetest
