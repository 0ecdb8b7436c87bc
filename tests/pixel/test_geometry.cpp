// Clipping against a brute-force mapping, rectangle fills and lines.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <set>
#include <tuple>

#include "helpers.h"

using namespace pixeltest;

namespace {

uint32_t Px32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

using PairSet = std::set<std::tuple<long, long, long, long>>;

TEST(Clip, Examples) {
  struct Case {
    Rect d, s;
    int dw, sw, sh;
    bool fx;
    Rect wantD, wantS;
  } cases[] = {
      {{-3, 0, 10, 4}, {0, 0, 10, 4}, 100, 10, 4, false, {0, 0, 7, 4}, {3, 0, 7, 4}},
      {{-3, 0, 10, 4}, {0, 0, 10, 4}, 100, 10, 4, true, {0, 0, 7, 4}, {0, 0, 7, 4}},
      {{95, 0, 10, 4}, {0, 0, 10, 4}, 100, 10, 4, false, {95, 0, 5, 4}, {0, 0, 5, 4}},
      {{95, 0, 10, 4}, {0, 0, 10, 4}, 100, 10, 4, true, {95, 0, 5, 4}, {5, 0, 5, 4}},
      {{20, 0, 10, 4}, {-2, 0, 10, 4}, 100, 10, 4, true, {20, 0, 8, 4}, {0, 0, 8, 4}},
      {{20, 0, 10, 4}, {-2, 0, 10, 4}, 100, 10, 4, false, {22, 0, 8, 4}, {0, 0, 8, 4}},
      {{20, 0, 10, 4}, {5, 0, 10, 4}, 100, 8, 4, true, {27, 0, 3, 4}, {5, 0, 3, 4}},
      {{20, 0, 10, 4}, {5, 0, 10, 4}, 100, 8, 4, false, {20, 0, 3, 4}, {5, 0, 3, 4}},
      {{0, 0, 10, 4}, {0, 0, 4, 4}, 100, 4, 4, false, {0, 0, 4, 4}, {0, 0, 4, 4}},
  };
  for (const Case& c : cases) {
    Rect d = c.d, s = c.s;
    ClipBlitRects(d, c.dw, 100, s, c.sw, c.sh, c.fx, false);
    EXPECT_EQ(std::tie(d.x, d.y, d.width, d.height),
              std::tie(c.wantD.x, c.wantD.y, c.wantD.width, c.wantD.height));
    EXPECT_EQ(std::tie(s.x, s.y, s.width, s.height),
              std::tie(c.wantS.x, c.wantS.y, c.wantS.width, c.wantS.height));
  }
  Rect d{0, 0, -5, 4}, s{0, 0, 10, 4};
  ClipBlitRects(d, 100, 100, s, 10, 4, false, false);
  EXPECT_LE(d.width, 0);
  EXPECT_LE(s.width, 0);
  // ResolveClampedRect, and the caller's rectangle is never written.
  uint8_t px[9];
  PixelSurface three(PXL_A8, px, 3, 3, 3, nullptr);
  const Rect big{-5, -5, 10, 10}, off{5, 0, 4, 4};
  Rect storage;
  const Rect* r = &big;
  ResolveClampedRect(storage, r, three);
  EXPECT_EQ(std::tie(storage.x, storage.y, storage.width, storage.height), std::make_tuple(0, 0, 3, 3));
  EXPECT_EQ(big.x, -5);
  r = &off;
  ResolveClampedRect(storage, r, three);
  EXPECT_EQ(storage.width, -2);
  r = nullptr;
  ResolveRect(storage, r, three);
  EXPECT_EQ(r, &storage);
  EXPECT_EQ(storage.width, 3);
}

// The clipped rectangles hold exactly the pairs of the unclipped mapping
// whose two pixels lie on their surfaces, for random and extreme rectangles.
TEST(Clip, MatchesBruteForceMapping) {
  std::mt19937 rng(2024);
  const int32_t extremes[] = {INT32_MIN, INT32_MIN + 1, -(1 << 30), 1 << 30, INT32_MAX - 1, INT32_MAX};
  std::uniform_int_distribution<int> small(-8, 12), pick(0, 5), which(0, 5);
  auto value = [&]() { return pick(rng) == 0 ? extremes[which(rng)] : small(rng); };
  const int dw = 6, dh = 5, sw = 5, sh = 7;
  uint8_t px[64];
  ref::Surface dst{PXL_A8, px, dw, dh, dw, {}};
  for (int n = 0; n < 40000; ++n) {
    const Rect d0{value(), value(), value(), value()}, s0{value(), value(), value(), value()};
    const bool fx = n & 1, fy = n & 2;
    PairSet want;
    ref::ForEachPair(dst, &d0, sw, sh, &s0, fx, fy,
                     [&](long a, long b, long c, long e) { want.insert({a, b, c, e}); });
    Rect d = d0, s = s0;
    ClipBlitRects(d, dw, dh, s, sw, sh, fx, fy);
    PairSet got;
    if (d.width > 0 && d.height > 0) {
      ASSERT_EQ(d.width, s.width);
      ASSERT_EQ(d.height, s.height);
      ASSERT_TRUE(d.x >= 0 && d.y >= 0 && d.x + d.width <= dw && d.y + d.height <= dh);
      ASSERT_TRUE(s.x >= 0 && s.y >= 0 && s.x + s.width <= sw && s.y + s.height <= sh);
      for (int j = 0; j < d.height; ++j)
        for (int i = 0; i < d.width; ++i)
          got.insert({d.x + i, d.y + j, s.x + (fx ? d.width - 1 - i : i), s.y + (fy ? d.height - 1 - j : j)});
    }
    ASSERT_EQ(got, want) << "dst " << d0.x << "," << d0.y << "," << d0.width << "," << d0.height << " src "
                         << s0.x << "," << s0.y << "," << s0.width << "," << s0.height << " flips " << fx << fy;
  }
}

TEST(FillRect, Rules) {
  Buffer b(PXL_A8R8G8B8, 3, 3, 5);
  const std::vector<uint8_t> clean = b.bytes;
  EXPECT_TRUE(FillRect(b.Surface(), 0x00123456, nullptr));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Px32(b.Pixel(x, y)), 0x00123456u);
  for (int y = 0; y < 3; ++y)  // row padding untouched
    for (int i = 12; i < 17; ++i) EXPECT_EQ(b.Pixel(0, y)[i], 0xA5);
  b.bytes = clean;
  const Rect big{-5, -5, 10, 10}, off{5, 0, 4, 4}, extreme{2147483600, 0, 100, 1}, neg{INT32_MIN, 0, 100, 1};
  EXPECT_TRUE(FillRect(b.Surface(), 0xFF000000, &big));
  EXPECT_EQ(Px32(b.Pixel(2, 2)), 0xFF000000u);
  const std::vector<uint8_t> after = b.bytes;
  EXPECT_TRUE(FillRect(b.Surface(), 1, &off));
  EXPECT_TRUE(FillRect(b.Surface(), 1, &extreme));
  EXPECT_TRUE(FillRect(b.Surface(), 1, &neg));
  const Rect huge{-2, 0, INT32_MAX, 1};
  EXPECT_TRUE(FillRect(b.Surface(), 2, &huge));
  EXPECT_EQ(Px32(b.Pixel(2, 0)), 2u);
  EXPECT_EQ(Px32(b.Pixel(0, 1)), 0xFF000000u);

  auto fillOne = [](PixelFormat f, uint32_t color, bool* ok = nullptr) {
    uint8_t px[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    bool r = FillRect(PixelSurface(f, px, 1, 1, 4, nullptr), color, nullptr);
    if (ok) *ok = r;
    uint32_t v;
    std::memcpy(&v, px, 4);
    return v;
  };
  EXPECT_EQ(fillOne(PXL_X8R8G8B8, 0x80FFFFFF), 0x80FFFFFFu);
  EXPECT_EQ(fillOne(PXL_A1R5G5B5, 0x7F000000) & 0xFFFF, 0u);
  EXPECT_EQ(fillOne(PXL_A1R5G5B5, 0x80000000) & 0xFFFF, 0x8000u);
  EXPECT_EQ(fillOne(PXL_A8LUM8, 0x44E9E9E9) & 0xFFFF, 0x4400u | 232);
  EXPECT_EQ(fillOne(PXL_A8LUM8, 0x442B2B2B) & 0xFFFF, 0x4400u | 42);  // LUM8 order: 43 gives 42
  EXPECT_EQ(fillOne(PXL_LUM8, 0xFFFFFFFF) & 0xFF, 255u);
  EXPECT_EQ(fillOne(PXL_R8G8B8, 0x00123456), 0xEE123456u);
  for (PixelFormat f : {PXL_A8, PXL_PAL8, PXL_APAL8, PXL_A8PAL8, PXL_UNKNOWN, PixelFormat(13)}) {
    bool ok = true;
    EXPECT_EQ(fillOne(f, 0x12345678), 0xEEEEEEEEu);
    fillOne(f, 0, &ok);
    EXPECT_FALSE(ok) << f;
  }
  uint8_t px[4];
  EXPECT_TRUE(FillRect(PixelSurface(PXL_A8, px, 1, 1, 1, nullptr), 0, &off));  // empty before the format
  EXPECT_FALSE(FillRect(PixelSurface(PXL_A8R8G8B8, nullptr, 1, 1, 4, nullptr), 0, nullptr));
}

// Every fill kernel of the level against the scalar one, over rows of many
// widths and offsets (whole vectors, partial ones, none).
class FillPerLevel : public PerLevel {};
DREL_PIXEL_EVERY_LEVEL(FillPerLevel);

TEST_P(FillPerLevel, MatchesTheScalarKernel) {
  std::mt19937 rng(5150);
  for (PixelFormat f : {PXL_LUM8, PXL_A8LUM8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_A1R5G5B5, PXL_R8G8B8,
                        PXL_X8R8G8B8, PXL_A8R8G8B8}) {
    Buffer base(f, 83, 4, 3);
    base.Randomise(rng);
    for (int x = 0; x < 5; ++x)
      for (int w : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 78}) {
        const uint32_t color = std::uniform_int_distribution<uint32_t>()(rng);
        Buffer got = base, want = base;
        const Rect r{x, 1, w, 2};
        ASSERT_TRUE(FillRect(got.Surface(), color, &r));
        uint8_t value[4];
        ASSERT_TRUE(FillValue(f, color, false, value));
        const int bytes = ref::Bpp(f);
        ReferenceKernels().fill[bytes](want.Pixel(x, 1), want.Stride(), uint32_t(std::min(w, 83 - x)), 2,
                                       value);
        ASSERT_EQ(got.bytes, want.bytes) << f << " x " << x << " w " << w;
      }
  }
}

// Pixels set by one line on a LUM8 surface.
std::set<std::pair<int, int>> Line(ScreenPoint a, ScreenPoint b, int w = 12, int h = 10) {
  Buffer buf(PXL_LUM8, w, h, 1);
  for (int y = 0; y < h; ++y) std::memset(buf.Pixel(0, y), 0, w);
  const ScreenPoint pts[2] = {a, b};
  DrawLines(buf.Surface(), pts, 2, GEOMTYPE_LINE_LIST, 0xFFFFFFFF);
  std::set<std::pair<int, int>> out;
  for (int y = 0; y < h; ++y) {
    EXPECT_EQ(buf.Pixel(0, y)[w], 0xA5);
    for (int x = 0; x < w; ++x)
      if (*buf.Pixel(x, y)) out.insert({x, y});
  }
  return out;
}

TEST(DrawLines, Examples) {
  using S = std::set<std::pair<int, int>>;
  EXPECT_EQ(Line({2, 3}, {9, 5}), (S{{2, 3}, {3, 3}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 5}, {9, 5}}));
  EXPECT_EQ(Line({0, 0}, {1, 2}), (S{{0, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(Line({1, 2}, {0, 0}), (S{{0, 0}, {0, 1}, {1, 2}}));
  EXPECT_EQ(Line({0, 0}, {2, 1}), (S{{0, 0}, {1, 1}, {2, 1}}));
  EXPECT_EQ(Line({2, 1}, {0, 0}), (S{{0, 0}, {1, 0}, {2, 1}}));
  EXPECT_EQ(Line({5, 2}, {6, 5}), (S{{5, 2}, {5, 3}, {6, 4}, {6, 5}}));
  EXPECT_EQ(Line({0, 0}, {7, 0}).size(), 8u);
  EXPECT_EQ(Line({0, 0}, {4, 4}), (S{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
  EXPECT_EQ(Line({11, 9}, {11, 9}), (S{{11, 9}}));
  EXPECT_TRUE(Line({0, 0}, {12, 3}).empty());
  EXPECT_TRUE(Line({-1, 0}, {3, 3}).empty());
}

// Every endpoint pair of a small grid: one pixel per step of the major axis,
// both endpoints, nothing outside their bounding box, and each pixel within
// one step of the ideal line.
TEST(DrawLines, EveryEndpointPairOfAGrid) {
  const int w = 9, h = 8;
  for (int x0 = 0; x0 < w; ++x0)
    for (int y0 = 0; y0 < h; ++y0)
      for (int x1 = 0; x1 < w; ++x1)
        for (int y1 = 0; y1 < h; ++y1) {
          const auto px = Line({x0, y0}, {x1, y1}, w, h);
          const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
          const bool majorX = dx > dy;
          const int da = majorX ? dx : dy;
          ASSERT_EQ(px.size(), size_t(da + 1)) << x0 << "," << y0 << " " << x1 << "," << y1;
          ASSERT_TRUE(px.count({x0, y0}) && px.count({x1, y1}));
          std::set<int> majors;
          for (auto [x, y] : px) {
            ASSERT_TRUE(x >= std::min(x0, x1) && x <= std::max(x0, x1) && y >= std::min(y0, y1) &&
                        y <= std::max(y0, y1));
            majors.insert(majorX ? x : y);
            if (da > 0) {
              // |minor - ideal minor| < 1, in integers.
              const double t = double(majorX ? x - x0 : y - y0) / (majorX ? x1 - x0 : y1 - y0);
              const double ideal = majorX ? y0 + t * (y1 - y0) : x0 + t * (x1 - x0);
              ASSERT_LT(std::abs((majorX ? y : x) - ideal), 1.0) << x0 << "," << y0 << " " << x1 << "," << y1;
            }
          }
          ASSERT_EQ(majors.size(), size_t(da + 1));
        }
}

TEST(DrawLines, ListsStripsFormatsAndCounts) {
  Buffer b(PXL_A8R8G8B8, 6, 4, 0);
  std::fill(b.bytes.begin(), b.bytes.end(), 0);
  const ScreenPoint pts[4] = {{0, 0}, {5, 0}, {5, 3}, {0, 3}};
  DrawLines(b.Surface(), pts, 3, GEOMTYPE_LINE_LIST, 0x00FF0000);
  EXPECT_EQ(Px32(b.Pixel(3, 0)), 0xFFFF0000u);  // alpha made opaque
  EXPECT_EQ(Px32(b.Pixel(5, 2)), 0u);             // the odd last point is ignored
  DrawLines(b.Surface(), pts, 4, GEOMTYPE_LINE_STRIP, 0x00FF0000);
  EXPECT_EQ(Px32(b.Pixel(5, 2)), 0xFFFF0000u);
  EXPECT_EQ(Px32(b.Pixel(2, 3)), 0xFFFF0000u);
  EXPECT_EQ(Px32(b.Pixel(0, 2)), 0u);
  const std::vector<uint8_t> before = b.bytes;
  DrawLines(b.Surface(), pts, 4, GEOMTYPE_POINT_LIST, 0x12345678);
  DrawLines(b.Surface(), pts, 1, GEOMTYPE_LINE_STRIP, 0x12345678);
  DrawLines(b.Surface(), pts, INT32_MIN, GEOMTYPE_LINE_STRIP, 0x12345678);
  DrawLines(b.Surface(), pts, INT32_MIN, GEOMTYPE_LINE_LIST, 0x12345678);
  DrawLines(b.Surface(), nullptr, 4, GEOMTYPE_LINE_LIST, 0x12345678);
  EXPECT_EQ(b.bytes, before);

  auto plotOne = [](PixelFormat f, uint32_t color) {
    uint8_t px[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const ScreenPoint p[2] = {{0, 0}, {0, 0}};
    DrawLines(PixelSurface(f, px, 1, 1, 4, nullptr), p, 2, GEOMTYPE_LINE_LIST, color);
    uint32_t v;
    std::memcpy(&v, px, 4);
    return v;
  };
  EXPECT_EQ(plotOne(PXL_X8R8G8B8, 0x12345678), 0x12345678u);
  EXPECT_EQ(plotOne(PXL_A1R5G5B5, 0x00000000) & 0xFFFF, 0x8000u);
  EXPECT_EQ(plotOne(PXL_A8LUM8, 0x00FFFFFF) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(plotOne(PXL_A8LUM8, 0x00E9E9E9) & 0xFFFF, 0xFF00u | 232);
  for (PixelFormat f : {PXL_A8, PXL_PAL8, PXL_APAL8, PXL_A8PAL8}) EXPECT_EQ(plotOne(f, 0), 0xEEEEEEEEu);
}

}  // namespace
