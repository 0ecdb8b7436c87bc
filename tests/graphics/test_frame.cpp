// The frame of the screen render target: RenderImage's queue, the dirty-region
// grid, the surface cache and composition.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "display/dirty_grid.h"
#include "display/frame.h"
#include "display/surface_cache.h"
#include "frame_fixture.h"
#include "drelscene/scene.h"
#include "recording_target.h"

namespace drelscene {
// The scene module's component factory, for the camera's transforms.
drel::IObject* CreateComponent(const char* short_name, const drel::InterfaceId* iid);
}  // namespace drelscene

using namespace drelgraphics;
using namespace drelgraphics::display;
using drel::InterfacePtr;
using gfxtest::Buffer;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

InterfacePtr<IImage> NewImage(int32_t w, int32_t h, PixelFormat f) {
  return gfxtest::GraphicsSystem()->CreateImage(w, h, f);
}

// An image of one colour (given as A8R8G8B8, converted to the format).
InterfacePtr<IImage> Solid(int32_t w, int32_t h, PixelFormat f, uint32_t argb) {
  auto img = NewImage(w, h, f);
  drelpixel::CImageSurface s(img.get());
  drelpixel::FillRect(s, argb, nullptr);
  return img;
}

uint32_t Packed(PixelFormat f, uint32_t argb) {
  Buffer b(f, 1, 1);
  b.Fill(argb);
  return b.Pixel(0, 0);
}

Rect R(int32_t x, int32_t y, int32_t w, int32_t h) { return Rect{x, y, w, h}; }

void ExpectRect(const Rect& r, const Rect& want) {
  EXPECT_EQ(r.x, want.x);
  EXPECT_EQ(r.y, want.y);
  EXPECT_EQ(r.width, want.width);
  EXPECT_EQ(r.height, want.height);
}

// ------------------------------------------------------------------ queue

TEST(FrameQueue, RenderImageRules) {
  // A 40 by 30 image is queued into a 100 by 50 target, the last two Queue arguments. Each case
  // gives the destination and source expected after clipping, the flip flags, and whether the
  // entry is marked as cut.
  auto img = NewImage(40, 30, PXL_A8R8G8B8);
  // Worked cases. "width -100" spans x 0..100 mirrored; its 100-wide source is cut to the image's
  // 40 columns, and source column s lands at 99 - s, so columns 0..39 fill destination 60..99.
  // "mirrored, cut at the right" spans 70..110, of which only 70..99 is on the target; destination
  // 70 + k shows source 39 - k, so k = 0..29 reads source 39..10, which is source x 10, width 30.
  struct Case {
    const char* what;
    float alpha;
    bool hasDst, hasSrc;
    Rect dst, src;
    bool queued;
    Rect wantDst, wantSrc;
    bool flipX, flipY, clipped;
  } cases[] = {
      {"alpha below 0.001", 0.0009f, true, false, R(0, 0, 40, 30), {}, false, {}, {}, false, false, false},
      {"alpha 0.001", 0.001f, true, false, R(0, 0, 40, 30), {}, true, R(0, 0, 40, 30), R(0, 0, 40, 30), false, false, false},
      {"NaN alpha", kNaN, true, false, R(5, 5, 40, 30), {}, true, R(5, 5, 40, 30), R(0, 0, 40, 30), false, false, false},
      {"null rectangles", 1.0f, false, false, {}, {}, true, R(0, 0, 40, 30), R(0, 0, 40, 30), false, false, true},
      {"outside the target", 1.0f, true, false, R(100, 0, 40, 30), {}, false, {}, {}, false, false, false},
      {"left of the target", 1.0f, true, false, R(-40, 0, 40, 30), {}, false, {}, {}, false, false, false},
      {"width -100", 1.0f, true, true, R(0, 0, -100, 30), R(0, 0, 100, 30), true, R(60, 0, 40, 30), R(0, 0, 40, 30), true, false, true},
      {"exact source part", 1.0f, true, true, R(10, 10, 8, 6), R(2, 3, 8, 6), true, R(10, 10, 8, 6), R(2, 3, 8, 6), false, false, false},
      {"cut at the right", 1.0f, true, false, R(70, 0, 40, 30), {}, true, R(70, 0, 30, 30), R(0, 0, 30, 30), false, false, true},
      {"mirrored, cut at the right", 1.0f, true, false, R(70, 0, -40, -30), {}, true, R(70, 0, 30, 30), R(10, 0, 30, 30), true, true, true},
      {"source past the image", 1.0f, true, true, R(0, 0, 40, 30), R(30, 0, 40, 30), true, R(0, 0, 10, 30), R(30, 0, 10, 30), false, false, true},
  };
  // "left of the target" ends exactly at x 0 and "outside the target" starts at the target width
  // 100, so both are dropped. Alpha 0.0009 is dropped while 0.001 and NaN are kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFrame frame;
    // Each rectangle pointer is null unless the case supplies it. With no destination the whole
    // image lands at the origin: the "null rectangles" case expects R(0, 0, 40, 30) and the
    // clipped flag set.
    frame.Queue(img.get(), nullptr, c.alpha, c.hasDst ? &c.dst : nullptr, c.hasSrc ? &c.src : nullptr, 100, 50);
    ASSERT_EQ(frame.queue().size(), c.queued ? 1u : 0u);
    if (!c.queued) continue;
    const RenderQueueEntry& e = frame.queue()[0];
    ExpectRect(e.dst, c.wantDst);
    ExpectRect(e.src, c.wantSrc);
    EXPECT_EQ(e.flipX, c.flipX);
    EXPECT_EQ(e.flipY, c.flipY);
    EXPECT_EQ(e.clipped, c.clipped);
  }
  CFrame frame;
  // A null image and a rectangle whose every field is INT32_MIN must both be refused, so the queue
  // is still empty after both calls.
  frame.Queue(nullptr, nullptr, 1.0f, nullptr, nullptr, 100, 50);
  const Rect huge{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  frame.Queue(img.get(), nullptr, 1.0f, &huge, &huge, 100, 50);
  EXPECT_TRUE(frame.queue().empty());
}

TEST(FrameQueue, EntriesHoldTheirImageAndPalette) {
  auto img = NewImage(4, 4, PXL_PAL8);
  auto pal = gfxtest::MakePalette(1);
  CFrame frame;
  frame.Queue(img.get(), pal.get(), 1.0f, nullptr, nullptr, 10, 10);
  ASSERT_EQ(frame.queue().size(), 1u);
  EXPECT_EQ(frame.queue()[0].palette.get(), pal.get());
  EXPECT_EQ(frame.queue()[0].image.get(), static_cast<IImageBase*>(img.get()));
  // Notices are cleared so the counts below see only this image's end.
  gfxtest::Res().notices.clear();
  const void* id = img->GetIdentity();
  // Dropping the test's own reference frees nothing while the queued entry holds another. Only
  // ClearQueue lets go of it, giving exactly one RES_FREED.
  img.reset();
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_FREED), 0);
  frame.ClearQueue();
  EXPECT_EQ(gfxtest::Res().Count(id, drelres::RES_FREED), 1);
}

// A mirrored run-length image partly off-screen: it is drawn unmirrored, so
// it is clipped unmirrored and shows the columns that lie on the screen.
TEST(FrameQueue, MirroredRunLengthImageClippedAsDrawn) {
  auto img = NewImage(8, 2, PXL_A8R8G8B8);
  // The low byte of each pixel is its column plus one, so screen pixels reveal which source column
  // was drawn.
  gfxtest::FillPixels(img.get(), [](int32_t x, int32_t) { return 0xFF000000u | uint32_t(x + 1); });
  auto rle = img->Compress(COMPRESS_DRLE);
  ASSERT_TRUE(rle);
  CFrame frame;
  // Starting at x -3 with width -8, the destination spans x -3..5 mirrored on a 10 by 2 target.
  const Rect dst{-3, 0, -8, 2};
  frame.Queue(rle.get(), nullptr, 1.0f, &dst, nullptr, 10, 2);
  ASSERT_EQ(frame.queue().size(), 1u);
  // The entry is clipped as if unmirrored: destination column -3 + k shows source column k, and
  // only k = 3..7 fall on screen. That gives source x 3 and destination x 0, both 5 wide, while
  // flipX stays set.
  ExpectRect(frame.queue()[0].dst, R(0, 0, 5, 2));
  ExpectRect(frame.queue()[0].src, R(3, 0, 5, 2));
  EXPECT_TRUE(frame.queue()[0].flipX);
  Buffer back(PXL_X8R8G8B8, 10, 2), comp(PXL_X8R8G8B8, 10, 2);
  frame.Compose(back.Surface(), comp.Surface(), false, nullptr, nullptr);
  // Back column x therefore shows source column x + 3, whose value is x + 4.
  for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(back.Pixel(x, 0) & 0xFFFFFF, uint32_t(x + 4)) << x;
  // Column 5 lies past the destination and is left untouched, reading 0.
  EXPECT_EQ(back.Pixel(5, 0), 0u);
}

// ------------------------------------------------------------------ grid

TEST(DirtyGrid, SizesMarksAndInversion) {
  // Cells are 32 pixels square and partial cells count: 100 / 32 rounds up to 4 columns, 50 / 32
  // to 2 rows.
  CDirtyRegionGrid g(100, 50);
  EXPECT_EQ(g.cols(), 4u);
  EXPECT_EQ(g.rows(), 2u);
  std::vector<Rect> rects;
  g.ToRects(rects);
  EXPECT_TRUE(rects.empty());
  EXPECT_EQ(g.CoveragePercent(), 0);
  // Inverting an empty grid makes every cell whole. ToRects merges them into one rectangle of
  // whole cells, 128 by 64, which reaches past the 100 by 50 target.
  g.Invert();
  g.ToRects(rects);
  ASSERT_EQ(rects.size(), 1u);
  ExpectRect(rects[0], R(0, 0, 128, 64));

  CDirtyRegionGrid h(64, 64);
  const Rect r{0, 0, 32, 32};
  // A mark of exactly one cell fills cell(0, 0), read as (row, column). Its right and lower
  // neighbours become non-zero yet cover no pixels, since the mark only touches their edge.
  // Coverage counts one whole cell of four: 25.
  h.Mark(&r);
  EXPECT_EQ(h.cell(0, 0), CDirtyRegionGrid::kWhole);
  EXPECT_NE(h.cell(0, 1), 0u);
  EXPECT_FALSE(CDirtyRegionGrid::CoversPixels(h.cell(0, 1)));
  EXPECT_FALSE(CDirtyRegionGrid::CoversPixels(h.cell(1, 0)));
  EXPECT_EQ(h.cell(1, 1), 0u);
  EXPECT_EQ(h.CoveragePercent(), 25);
  // Inversion empties the whole cell and turns cells that covered no pixels, including those
  // edge-only marks, into whole cells.
  h.Invert();
  EXPECT_EQ(h.cell(0, 0), 0u);
  EXPECT_EQ(h.cell(0, 1), CDirtyRegionGrid::kWhole);
  EXPECT_EQ(h.cell(1, 0), CDirtyRegionGrid::kWhole);
  EXPECT_EQ(h.cell(1, 1), CDirtyRegionGrid::kWhole);

  CDirtyRegionGrid u(32, 32);
  const Rect a{10, 10, 5, 5}, b{20, 20, 5, 5};
  u.Mark(&a);
  u.Mark(&b);
  // A cell keeps one box in in-cell coordinates with exclusive ends. The marks 10..15 and 20..25
  // widen it to their bounding box, 10..25 on both axes.
  EXPECT_EQ(u.cell(0, 0), CDirtyRegionGrid::Word(10, 10, 25, 25));

  struct Strip {
    Rect mark;
    uint32_t inverted;
  } strips[] = {
      {R(0, 0, 32, 10), CDirtyRegionGrid::Word(0, 10, 32, 32)},   // top
      {R(0, 0, 12, 32), CDirtyRegionGrid::Word(12, 0, 32, 32)},   // left
      {R(20, 0, 12, 32), CDirtyRegionGrid::Word(0, 0, 20, 32)},   // right
      {R(0, 22, 32, 10), CDirtyRegionGrid::Word(0, 0, 32, 22)},   // bottom
      {R(5, 5, 10, 10), CDirtyRegionGrid::kWhole},                // not a strip
  };
  // A mark spanning a full side of the cell inverts to the exact remaining strip; for example top
  // rows 0..10 leave rows 10..32. A box in the middle leaves a ring that no single box holds, so
  // the inverted cell is whole.
  for (const Strip& s : strips) {
    CDirtyRegionGrid one(32, 32);
    one.Mark(&s.mark);
    one.Invert();
    EXPECT_EQ(one.cell(0, 0), s.inverted) << s.mark.x << "," << s.mark.y;
  }
}

TEST(DirtyGrid, MirroredClippedAndOutsideRectangles) {
  // Negative sizes mark the mirror image.
  CDirtyRegionGrid g(64, 64);
  // Width and height -10 from (40, 40) cover 30..40 on both axes. That falls in cell (0, 0) as
  // 30..32 and in cell (1, 1) as 0..8, since 40 - 32 = 8.
  const Rect m{40, 40, -10, -10};
  g.Mark(&m);
  EXPECT_EQ(g.cell(0, 0), CDirtyRegionGrid::Word(30, 30, 32, 32));
  EXPECT_EQ(g.cell(1, 1), CDirtyRegionGrid::Word(0, 0, 8, 8));
  // Past the right and bottom: cut at the last column and row, marked to
  // their far edge.
  CDirtyRegionGrid c(100, 50);
  // 90 is 2 * 32 + 26 and 40 is 32 + 8, so the mark starts at (26, 8) in row 1, column 2. It runs
  // to edge 32 of that cell and of column 3, the last, though the target ends at x 100, only 4
  // pixels into column 3.
  const Rect past{90, 40, 1000, 1000};
  c.Mark(&past);
  EXPECT_EQ(c.cell(1, 2), CDirtyRegionGrid::Word(26, 8, 32, 32));
  EXPECT_EQ(c.cell(1, 3), CDirtyRegionGrid::Word(0, 8, 32, 32));
  // Wholly left of or above the grid, or touching it only at its edge:
  // nothing. Partly left or above: cut at the grid.
  CDirtyRegionGrid o(64, 64);
  // Each of these ends at or before x 0 or y 0, or starts at 64, the grid's far edge; the
  // INT32_MIN one's far edge is -1.
  const Rect outside[] = {R(-40, 0, 20, 20), R(0, -40, 20, 20), R(-20, 5, 20, 5), R(-100, -100, 50, 50),
                          R(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), R(64, 0, 10, 10), R(0, 64, 10, 10)};
  for (const Rect& r : outside) o.Mark(&r);
  for (uint32_t i = 0; i < 2; ++i)
    for (uint32_t j = 0; j < 2; ++j) EXPECT_EQ(o.cell(i, j), 0u) << i << j;
  const Rect partly{-40, -5, 50, 10};
  // x -40..10 and y -5..5 are cut to 0..10 and 0..5 in cell (0, 0). Column 1 starts at 32 and
  // stays clean.
  o.Mark(&partly);
  EXPECT_EQ(o.cell(0, 0), CDirtyRegionGrid::Word(0, 0, 10, 5));
  EXPECT_EQ(o.cell(0, 1), 0u);
}

TEST(DirtyGrid, RectanglesMergeAlongAndBetweenRows) {
  CDirtyRegionGrid g(128, 128);
  // 32..96 is columns 1..2 and rows 1..2; those four cells merge along the row and down into one
  // rectangle.
  const Rect block{32, 32, 64, 64};  // four whole cells
  g.Mark(&block);
  // y 100 is 3 * 32 + 4, so this mark lies in row 3, column 0. It comes back as its own exact box,
  // not a whole cell, after the block above it.
  const Rect small{5, 100, 10, 10};
  g.Mark(&small);
  std::vector<Rect> rects;
  g.ToRects(rects);
  ASSERT_EQ(rects.size(), 2u);
  ExpectRect(rects[0], R(32, 32, 64, 64));
  ExpectRect(rects[1], R(5, 100, 10, 10));
}

// More than 32,767 rectangles: the index of a rectangle that the rows below
// extend does not wrap, and the coverage sum does not overflow.
TEST(DirtyGrid, LargeGrids) {
  const uint32_t cols = 256, rows = 258;
  // The grid is 256 columns by 258 rows of cells.
  CDirtyRegionGrid g(cols * 32, rows * 32);
  // Rows 0..255 get a checkerboard of 31-pixel marks. No two marked cells touch, so each gives its
  // own rectangle: 128 per row, 32,768 in all.
  for (uint32_t i = 0; i < 256; ++i)
    for (uint32_t j = i % 2; j < cols; j += 2) {
      const Rect cell{int32_t(j * 32), int32_t(i * 32), 31, 31};
      g.Mark(&cell);
    }
  // The band fills rows 256 and 257 whole. The second row extends the rectangle begun by the
  // first, one more rectangle whose index is 32,768.
  const Rect band{0, 256 * 32, int32_t(cols * 32), 64};
  g.Mark(&band);
  std::vector<Rect> rects;
  g.ToRects(rects);
  ASSERT_EQ(rects.size(), 32768u + 1u);
  ExpectRect(rects.back(), R(0, 256 * 32, int32_t(cols * 32), 64));

  CDirtyRegionGrid full(cols * 32, rows * 32);
  const Rect all{0, 0, int32_t(cols * 32), int32_t(rows * 32)};
  // All 66,048 cells marked whole must report exactly 100.
  full.Mark(&all);
  EXPECT_EQ(full.CoveragePercent(), 100);
}

// ------------------------------------------------------------------ cache

struct CacheTest : ::testing::Test {
  // Every cache test starts with the test resource manager installed, its record of sinks empty,
  // and a cache for display format R5G6B5.
  void SetUp() override {
    gfxtest::Install();
    gfxtest::Res().sinks.clear();
    ASSERT_TRUE(cache.Init(PXL_R5G6B5));
  }
  CSurfaceCache cache;
};

TEST_F(CacheTest, DisplayFormatImagesOnly) {
  auto img = NewImage(8, 8, PXL_R5G6B5);
  // A display-format image from the graphics system gets an entry. Asking again returns the same
  // entry and adds none.
  const SurfaceCacheEntry* e = cache.GetSurface(img.get());
  ASSERT_TRUE(e);
  EXPECT_EQ(cache.GetSurface(img.get()), e);
  EXPECT_EQ(cache.sink()->size(), 1u);
  EXPECT_FALSE(cache.GetSurface(NewImage(8, 8, PXL_X1R5G5B5).get()));
  EXPECT_FALSE(cache.GetSurface(nullptr));
  // Images the graphics system did not make never announce their end: they
  // are not cached.
  auto plain = drel::DrelObject<CImage>::Create();
  ASSERT_TRUE(plain->Init(8, 8, PXL_R5G6B5));
  EXPECT_FALSE(cache.GetSurface(plain.get()));
  // Compressed images and formats with alpha or a palette never are.
  ASSERT_TRUE(cache.Init(PXL_A8R8G8B8));
  EXPECT_FALSE(cache.GetSurface(NewImage(8, 8, PXL_A8R8G8B8).get()));
  EXPECT_FALSE(cache.GetSurface(NewImage(8, 8, PXL_A8R8G8B8)->Compress(COMPRESS_DRLE).get()));
  ASSERT_TRUE(cache.Init(PXL_PAL8));
  EXPECT_FALSE(cache.GetSurface(NewImage(8, 8, PXL_PAL8).get()));
}

TEST_F(CacheTest, NotificationsDropEntries) {
  auto img = NewImage(8, 8, PXL_R5G6B5);
  ASSERT_TRUE(cache.GetSurface(img.get()));
  // An announced modification removes the entry, and the next lookup makes a fresh one.
  AnnounceResource(img.get(), drelres::RES_MODIFIED);
  EXPECT_EQ(cache.sink()->size(), 0u);
  ASSERT_TRUE(cache.GetSurface(img.get()));
  EXPECT_EQ(cache.sink()->size(), 1u);
  // Releasing the last reference announces RES_FREED, which drops the entry as well.
  img.reset();  // RES_FREED
  EXPECT_EQ(cache.sink()->size(), 0u);
}

TEST_F(CacheTest, PriorityAndUseOrder) {
  auto a = NewImage(2, 2, PXL_R5G6B5), b = NewImage(2, 2, PXL_R5G6B5), c = NewImage(2, 2, PXL_R5G6B5);
  // c is put into the low-priority section before anything is cached.
  c->priority(drelres::PRIORITY_LOW);
  for (auto* i : {a.get(), b.get(), c.get()}) ASSERT_TRUE(cache.GetSurface(i));
  const uint32_t ta = drel::IdentityToken(a.get()), tb = drel::IdentityToken(b.get()),
                 tc = drel::IdentityToken(c.get());
  // Order lists the low-priority section first, then the normal one, each from least to most
  // recently used.
  EXPECT_EQ(cache.sink()->Order(), (std::vector<uint32_t>{tc, ta, tb}));
  cache.GetSurface(a.get());  // used last within its section
  EXPECT_EQ(cache.sink()->Order(), (std::vector<uint32_t>{tc, tb, ta}));
  // Changing the priority alone moves nothing; the lookup that follows places c in its new
  // section, after ta.
  c->priority(drelres::PRIORITY_HIGHEST);  // moves up when next found
  cache.GetSurface(c.get());
  EXPECT_EQ(cache.sink()->Order(), (std::vector<uint32_t>{tb, ta, tc}));
  // Priority 9 lies outside the named sections, and its entry goes after all of them.
  b->priority(ResourcePriority(9));  // outside the sections: after them all
  cache.GetSurface(b.get());
  EXPECT_EQ(cache.sink()->Order(), (std::vector<uint32_t>{ta, tc, tb}));
}

TEST_F(CacheTest, ClearAndInitAdviseAnew) {
  auto img = NewImage(2, 2, PXL_R5G6B5);
  ASSERT_TRUE(cache.GetSurface(img.get()));
  ASSERT_EQ(gfxtest::Res().sinks.size(), 1u);
  // Kept so the first sink can be inspected after the cache lets go of it.
  InterfacePtr<CSurfaceCacheSink> first(cache.sink());
  // Clear unadvises the sink, resets the display format and refuses lookups until the next Init.
  cache.Clear();
  EXPECT_FALSE(first->advised);
  EXPECT_TRUE(gfxtest::Res().sinks.empty());
  EXPECT_EQ(cache.displayFormat(), PXL_UNKNOWN);
  EXPECT_FALSE(cache.GetSurface(img.get()));
  ASSERT_TRUE(cache.Init(PXL_R5G6B5));
  ASSERT_EQ(gfxtest::Res().sinks.size(), 1u);
  EXPECT_EQ(cache.sink()->size(), 0u);
  EXPECT_TRUE(cache.sink()->advised);
  // Init without Clear unadvises the previous sink too.
  first = cache.sink();
  // Re-Init without Clear swaps in a new sink. The record still holds one advised sink, and it is
  // not the first.
  ASSERT_TRUE(cache.Init(PXL_R5G6B5));
  ASSERT_EQ(gfxtest::Res().sinks.size(), 1u);
  EXPECT_FALSE(first->advised);
  EXPECT_NE(static_cast<void*>(gfxtest::Res().sinks[0].get()), static_cast<void*>(first.get()));
}

TEST_F(CacheTest, NothingCachedWithoutResourceManager) {
  // The resource module is gone during Init, so the new sink cannot be advised. Installing it
  // again afterwards does not advise that sink, and without an advised sink nothing is cached.
  DrelUnregisterModule("drelres");
  ASSERT_TRUE(cache.Init(PXL_R5G6B5));
  gfxtest::Install();
  EXPECT_FALSE(cache.sink()->advised);
  EXPECT_FALSE(cache.GetSurface(NewImage(2, 2, PXL_R5G6B5).get()));
}

// An entry whose image's end was never heard of cannot be taken for a new
// image at the same address: entries are keyed by identity token.
TEST_F(CacheTest, LostEndNeverMatchesANewImage) {
  auto img = NewImage(16, 16, PXL_R5G6B5);
  ASSERT_TRUE(cache.GetSurface(img.get()));
  const uint32_t oldToken = drel::IdentityToken(img.get());
  const void* oldAddress = img->GetIdentity();
  auto sinks = gfxtest::Res().sinks;
  // The record of sinks is emptied around the reset so that the image's end reaches no sink. It is
  // then restored, leaving a stale entry in the cache.
  gfxtest::Res().sinks.clear();  // the RES_FREED below reaches nobody
  img.reset();
  gfxtest::Res().sinks = sinks;
  auto next = NewImage(16, 16, PXL_R5G6B5);
  // The new image may or may not get the old address; the checks hold either way.
  if (next->GetIdentity() == oldAddress) SUCCEED() << "the new image took the old address";
  const SurfaceCacheEntry* e = cache.GetSurface(next.get());
  ASSERT_TRUE(e);
  // The new image gets its own entry with a different token, and the stale entry stays beside it.
  EXPECT_NE(e->token, oldToken);
  EXPECT_EQ(cache.sink()->size(), 2u);
}

// ------------------------------------------------------------------ composition

struct Target {
  // Back and composition buffers share format and size. Install runs before InitCache so the
  // frame's cache gets an advised sink.
  Target(PixelFormat f, int32_t w, int32_t h) : back(f, w, h), comp(f, w, h) {
    gfxtest::Install();  // the cache is advised to the resource manager
    frame.InitCache(f);
  }
  void Queue(IImageBase* img, float alpha, const Rect* dst, const Rect* src = nullptr, IPalette* pal = nullptr) {
    // The back buffer's size is passed as the target size, so queued rectangles are clipped to the
    // buffer.
    frame.Queue(img, pal, alpha, dst, src, back.width, back.height);
  }
  void Compose(bool outlines = false) { frame.Compose(back.Surface(), comp.Surface(), outlines, nullptr, nullptr); }
  Buffer back, comp;
  CFrame frame;
};

TEST(Compose, EmptyQueueDrawsNothing) {
  Target t(PXL_X8R8G8B8, 100, 70);
  t.back.Fill(0xFF123456);
  t.comp.Fill(0xFF654321);
  t.Compose();
  // With nothing queued, the frame stays partial, with no covered cell and no dirty rectangle, and
  // the back buffer keeps its fill.
  EXPECT_TRUE(t.frame.lastStats().partial);
  EXPECT_EQ(t.frame.lastStats().coverage, 0);
  EXPECT_EQ(t.frame.lastStats().dirtyRects, 0u);
  EXPECT_EQ(t.back.Pixel(50, 50) & 0xFFFFFF, 0x123456u);
  // Outlines show the clean rectangles only.
  t.Compose(true);
  // (0, 0) and (99, 69) lie on the clean outline, so the outline is drawn at the target's size
  // rather than the 128 by 96 of whole cells.
  EXPECT_EQ(t.back.Pixel(0, 0) & 0xFFFFFF, 0x4040FFu);
  EXPECT_EQ(t.back.Pixel(99, 69) & 0xFFFFFF, 0x4040FFu);
  EXPECT_EQ(t.back.Pixel(50, 50) & 0xFFFFFF, 0x123456u);
}

// Cached images are copied straight into the back buffer where nothing else
// draws; everything else is drawn in the composition surface and copied.
TEST(Compose, CopiesAndSoftwareDrawing) {
  // A 96 by 64 target has 3 by 2 cells. The background is in the display format and cached; the
  // sprite has per-pixel alpha and is drawn in software.
  Target t(PXL_R5G6B5, 96, 64);
  auto bg = Solid(96, 64, PXL_R5G6B5, 0xFF0000FF);
  auto sprite = Solid(10, 10, PXL_A8R8G8B8, 0x80FF0000);
  t.back.Fill(0xFFFFFFFF);
  t.comp.Fill(0xFF00FF00);
  t.Queue(bg.get(), 1.0f, nullptr);
  const Rect at{40, 20, 10, 10};
  t.Queue(sprite.get(), 1.0f, &at);
  t.Compose();
  EXPECT_TRUE(t.frame.lastStats().partial);
  // One cached copy is taken, and the single dirty rectangle is the sprite's box.
  EXPECT_EQ(t.frame.lastStats().fastEntries, 1u);
  EXPECT_EQ(t.frame.lastStats().dirtyRects, 1u);
  const uint32_t blue = Packed(PXL_R5G6B5, 0xFF0000FF);
  EXPECT_EQ(t.back.Pixel(0, 0), blue);
  EXPECT_EQ(t.back.Pixel(95, 63), blue);
  // (39, 25) shares the sprite's cell, x 32..64, but not its box. The background reached it by a
  // direct copy, and the composition surface there keeps its green fill.
  EXPECT_EQ(t.back.Pixel(39, 25), blue);  // clean part of the sprite's cell
  const uint32_t green = Packed(PXL_R5G6B5, 0xFF00FF00);
  EXPECT_EQ(t.comp.Pixel(39, 25), green);  // clean: the composition surface untouched
  EXPECT_EQ(t.comp.Pixel(0, 0), green);
  // Red over blue at alpha 0x80: fields blended with k = 0x81.
  const uint32_t k5 = 0x81 >> 3, k6 = 0x81 >> 2;
  const uint32_t r = (31 * k5) >> 5, g = 0, b = 31 + ((-31 * int32_t(k5)) >> 5);
  EXPECT_EQ(t.back.Pixel(45, 25), (r << 11) | (g << 5) | b) << k6;
}

TEST(Compose, AlphaBelowOneTakesNoCopy) {
  for (float alpha : {0.999f, kNaN, 1.0f}) {
    Target t(PXL_X8R8G8B8, 64, 64);
    auto img = Solid(64, 64, PXL_X8R8G8B8, 0xFF806040);
    t.back.Fill(0xFF000000);
    t.comp.Fill(0xFF000000);
    t.Queue(img.get(), alpha, nullptr);
    t.Compose();
    // Only exactly 1.0 copies. 0.999 and NaN are drawn in software over all four cells of the 64
    // by 64 target, hence coverage 100.
    const bool copied = alpha == 1.0f;
    EXPECT_EQ(t.frame.lastStats().fastEntries, copied ? 1u : 0u) << alpha;
    EXPECT_EQ(t.frame.lastStats().coverage, copied ? 0 : 100) << alpha;
    // 0.999 is alpha byte 254: a blend, not the copy.
    const uint32_t want = copied ? 0x806040u : std::isnan(alpha) ? 0u : 0x7F5F3Fu;
    EXPECT_EQ(t.back.Pixel(10, 10) & 0xFFFFFF, want) << alpha;
  }
}

// Software marks over 80 % of the grid switch to whole-frame drawing; the
// outlines tell which way a frame went.
TEST(Compose, CoverageAboveEightyPercentRedrawsTheWholeFrame) {
  for (int cells : {80, 81}) {
    // 320 pixels each way is 10 by 10 whole cells.
    Target t(PXL_X8R8G8B8, 320, 320);  // 100 cells
    auto sprite = Solid(32, 32, PXL_A8R8G8B8, 0xFFFF0000);
    // Eight rows of ten cells, or nine of nine.
    const int perRow = cells == 80 ? 10 : 9;
    for (int i = 0; i < cells; ++i) {
      const Rect at{(i % perRow) * 32, (i / perRow) * 32, 32, 32};
      t.Queue(sprite.get(), 1.0f, &at);
    }
    t.Compose(true);
    const bool whole = cells == 81;
    EXPECT_EQ(t.frame.lastStats().coverage, cells);
    EXPECT_EQ(t.frame.lastStats().partial, !whole);
    int dirty = 0, clean = 0;
    for (int32_t y = 0; y < 320; ++y)
      for (int32_t x = 0; x < 320; ++x) {
        const uint32_t p = t.back.Pixel(x, y) & 0xFFFFFF;
        // Dirty rectangles are outlined in 0xFF4040 and clean ones in 0x4040FF.
        dirty += p == 0xFF4040;
        clean += p == 0x4040FF;
      }
    if (whole) {
      EXPECT_EQ(clean, 0);
      // An outline of w by h covers 2w + 2h - 4 pixels; for 320 by 320 that is 4 * 319.
      EXPECT_EQ(dirty, 4 * 319);  // one outline round the target
    } else {
      // At 80 the dirty rows merge into one 320 by 256 rectangle and rows 8..9 into one clean 320
      // by 64 band.
      EXPECT_EQ(clean, 2 * 320 + 2 * 64 - 4);  // the clean band below
      EXPECT_EQ(dirty, 2 * 320 + 2 * 256 - 4);
    }
    EXPECT_EQ(t.back.Pixel(100, 100) & 0xFFFFFF, 0xFF0000u);
  }
}

// Pixels written without announcement reach the screen: the copy reads the
// image as it is now, cut to its present size.
TEST(Compose, UnannouncedPixelChangesAreShown) {
  Target t(PXL_X8R8G8B8, 64, 32);
  auto img = Solid(64, 32, PXL_X8R8G8B8, 0xFF111111);
  t.Queue(img.get(), 1.0f, nullptr);
  t.Compose();
  EXPECT_EQ(t.back.Pixel(5, 5) & 0xFFFFFF, 0x111111u);
  // The pixels change with no announcement. The entry is still copied, as the single fast entry
  // shows, and the new colour appears.
  gfxtest::FillPixels(img.get(), [](int32_t, int32_t) { return 0xFF222222u; });
  t.Queue(img.get(), 1.0f, nullptr);
  t.Compose();
  EXPECT_EQ(t.frame.lastStats().fastEntries, 1u);
  EXPECT_EQ(t.back.Pixel(5, 5) & 0xFFFFFF, 0x222222u);
}

TEST(Compose, PaletteLentForTheDrawingOnly) {
  Target t(PXL_X8R8G8B8, 32, 32);
  auto img = NewImage(4, 4, PXL_PAL8);
  gfxtest::FillPixels(img.get(), [](int32_t, int32_t) { return 7u; });
  auto pal = NewAnnouncedPalette(256);
  pal->packedColors()->SetItem(7, 0xFF00C0C0);
  t.Queue(img.get(), 1.0f, nullptr, nullptr, pal.get());
  t.Compose();
  // Index 7 maps through the queued palette to 0x00C0C0.
  EXPECT_EQ(t.back.Pixel(1, 1) & 0xFFFFFF, 0x00C0C0u);
  // The image has no palette of its own afterwards: the queued one was only lent for the draw.
  EXPECT_FALSE(img->palette());
}

TEST(Compose, RunLengthSourcePartUsesTheClippedPath) {
  auto img = NewImage(8, 8, PXL_A8R8G8B8);
  // Each pixel's value, y * 8 + x, names its source position.
  gfxtest::FillPixels(img.get(), [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(y * 8 + x); });
  auto rle = img->Compress(COMPRESS_DRLE);
  Target t(PXL_X8R8G8B8, 32, 32);
  // Source and destination are the same size and lie inside both image and target, so the entry is
  // not marked clipped. Yet drawing must still begin at source (2, 5): back pixel (4 + x, 4 + y)
  // reads (5 + y) * 8 + 2 + x.
  const Rect dst{4, 4, 3, 2}, src{2, 5, 3, 2};
  t.Queue(rle.get(), 1.0f, &dst, &src);
  ASSERT_FALSE(t.frame.queue()[0].clipped);
  t.Compose();
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 3; ++x) EXPECT_EQ(t.back.Pixel(4 + x, 4 + y) & 0xFFFFFF, uint32_t((5 + y) * 8 + 2 + x));
  // (7, 4) is just right of the destination and stays 0.
  EXPECT_EQ(t.back.Pixel(7, 4), 0u);
}

// A mirrored display-format image is drawn in software with its mirroring
// and marks its whole destination.
TEST(Compose, MirroredCachedImageDrawnInSoftware) {
  auto img = NewImage(4, 1, PXL_X8R8G8B8);
  gfxtest::FillPixels(img.get(), [](int32_t x, int32_t) { return 0xFF000000u | uint32_t(x + 1); });
  Target t(PXL_X8R8G8B8, 64, 32);
  // Width -4 mirrors: back column x shows source column 3 - x, value 4 - x.
  const Rect dst{0, 0, -4, 1};
  t.Queue(img.get(), 1.0f, &dst);
  t.Compose();
  // No copy is taken despite the display format, and one dirty rectangle covers the destination.
  EXPECT_EQ(t.frame.lastStats().fastEntries, 0u);
  EXPECT_EQ(t.frame.lastStats().dirtyRects, 1u);
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(t.back.Pixel(x, 0) & 0xFFFFFF, uint32_t(4 - x));
}

// The composition surface may be the back buffer itself.
TEST(Compose, SharedBackBuffer) {
  Buffer both(PXL_X8R8G8B8, 64, 64);
  CFrame frame;
  frame.InitCache(PXL_X8R8G8B8);
  auto bg = Solid(64, 64, PXL_X8R8G8B8, 0xFF0000FF);
  auto sprite = Solid(8, 8, PXL_A8R8G8B8, 0xFFFF0000);
  // A display-format cover is placed over part of the sprite, which has alpha, over the cached
  // background.
  auto cover = Solid(4, 4, PXL_X8R8G8B8, 0xFF00FF00);
  frame.Queue(bg.get(), nullptr, 1.0f, nullptr, nullptr, 64, 64);
  const Rect s{10, 10, 8, 8}, c{12, 12, 4, 4};
  frame.Queue(sprite.get(), nullptr, 1.0f, &s, nullptr, 64, 64);
  frame.Queue(cover.get(), nullptr, 1.0f, &c, nullptr, 64, 64);
  std::mutex lock;
  // One buffer is both back and composition surface, and a mutex is passed for Compose.
  frame.Compose(both.Surface(), both.Surface(), false, nullptr, &lock);
  EXPECT_EQ(both.Pixel(0, 0) & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(both.Pixel(10, 10) & 0xFFFFFF, 0xFF0000u);
  // Later entries stay on top: the cover over the sprite, the sprite over the background.
  EXPECT_EQ(both.Pixel(13, 13) & 0xFFFFFF, 0x00FF00u);
  // The mutex is free again once Compose returns.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

// Profiler stub that logs each StartTiming as "+name" and each StopTiming as "-name", in call
// order. Its other calls do nothing.
struct Recorder : drel::IProfiler {
  using Interfaces = drel::Interfaces<drel::IProfiler>;
  double frameTime() override { return 1; }
  void AddEntry(const char*) override {}
  void RemoveEntry(const char*) override {}
  void StartTiming(const char* name) override { log.push_back(std::string("+") + name); }
  void StopTiming(const char* name) override { log.push_back(std::string("-") + name); }
  InterfacePtr<drel::IProfileEntrySeq> entries() override { return {}; }
  std::vector<std::string> log;
};

TEST(Compose, ProfilerTimesImagesByFormat) {
  auto profiler = drel::DrelObject<Recorder>::Create();
  Target t(PXL_R5G6B5, 64, 64);
  auto a = Solid(4, 4, PXL_A8R8G8B8, 0xFFFFFFFF);
  auto b = Solid(4, 4, PXL_R8G8B8, 0xFFFFFFFF);
  t.Queue(a.get(), 1.0f, nullptr);
  t.Queue(b.get(), 1.0f, nullptr);
  t.frame.Compose(t.back.Surface(), t.comp.Surface(), false, profiler.get(), nullptr);
  // On an R5G6B5 target only the A8R8G8B8 image's drawing and the final blit are timed; the R8G8B8
  // image adds no entry.
  EXPECT_EQ(profiler->log, (std::vector<std::string>{"+8888 images", "-8888 images", "+Final blit", "-Final blit"}));
}

// ------------------------------------------------------------------ golden frames

uint64_t Hash(const Buffer& b) {
  // Xor-then-multiply over every pixel in row order, masked to the format's visible bits, so bits
  // outside that mask cannot change the result.
  uint64_t h = 1469598103934665603ull;
  const uint32_t mask = gfxtest::VisibleMask(b.format);
  for (int32_t y = 0; y < b.height; ++y)
    for (int32_t x = 0; x < b.width; ++x) {
      h ^= b.Pixel(x, y) & mask;
      h *= 1099511628211ull;
    }
  return h;
}

// One scene of every kind of entry: a cached background, per-pixel alpha,
// a mirrored and a half-transparent sprite, a run-length image partly off
// the screen, a palettised image drawing with the target's palette.
struct Scene {
  explicit Scene(PixelFormat display) {
    // A fixed seed, so the run-length image's pixels, and with them the hashes, repeat on every
    // run.
    std::mt19937 rng(7);
    bg = NewImage(150, 100, display);
    gfxtest::FillPixels(bg.get(), [](int32_t x, int32_t y) {
      return 0xFF000000u | uint32_t(x * 1.7) << 16 | uint32_t(y * 2.5) << 8 | uint32_t((x + y) & 0xFF);
    });
    sprite = NewImage(40, 30, PXL_A8R8G8B8);
    gfxtest::FillPixels(sprite.get(), [&](int32_t x, int32_t y) {
      // Alpha falls by 8 per step of city-block distance from (20, 15): 255 at the centre, 175 at
      // distance 10, 0 from distance 32 on. For example, (0, 0) is at distance 35.
      const uint32_t a = uint32_t(std::abs(x - 20) + std::abs(y - 15)) * 8;
      return (a > 255 ? 0u : 255 - a) << 24 | uint32_t(x * 6) << 16 | uint32_t(y * 8) << 8 | 0x40u;
    });
    auto run = NewImage(30, 20, PXL_A8R8G8B8);
    gfxtest::FillPixels(run.get(), [&](int32_t, int32_t) { return gfxtest::SpritePixel(rng); });
    rle = run->Compress(COMPRESS_DRLE);
    pal8 = NewImage(16, 16, PXL_APAL8);
    // Index x * 16 + y, so each of the 256 indices appears once.
    gfxtest::FillPixels(pal8.get(), [](int32_t x, int32_t y) { return uint32_t(x * 16 + y); });
    palette = gfxtest::MakePalette(3);
    box = NewImage(20, 20, display);
    gfxtest::FillPixels(box.get(), [](int32_t x, int32_t y) { return 0xFF000000u | uint32_t(x * 12) << 8 | uint32_t(y * 12); });
  }
  void QueueOn(CFrame& f, int32_t w, int32_t h) const {
    // s2 is mirrored, spanning x 100..140. r1 starts 10 pixels left of the target. p1 draws the
    // palettised image with the queued palette, and b1 places a display-format image.
    const Rect s1{10, 10, 40, 30}, s2{100, 60, -40, 30}, r1{-10, 70, 30, 20}, p1{60, 5, 16, 16}, b1{70, 40, 20, 20};
    f.Queue(bg.get(), nullptr, 1.0f, nullptr, nullptr, w, h);
    f.Queue(sprite.get(), nullptr, 1.0f, &s1, nullptr, w, h);
    f.Queue(sprite.get(), nullptr, 0.5f, &s2, nullptr, w, h);
    f.Queue(rle.get(), nullptr, 0.75f, &r1, nullptr, w, h);
    f.Queue(pal8.get(), palette.get(), 1.0f, &p1, nullptr, w, h);
    f.Queue(box.get(), nullptr, 1.0f, &b1, nullptr, w, h);
  }
  InterfacePtr<IImage> bg, sprite, pal8, box;
  InterfacePtr<ICompressedImage> rle;
  InterfacePtr<IPalette> palette;
};

TEST(Compose, GoldenFrames) {
  struct Golden {
    PixelFormat format;
    uint64_t hash;
  } goldens[] = {
      {PXL_R5G6B5, 0xa7db6226e585de44ull},
      {PXL_X1R5G5B5, 0x19044c5498afdd84ull},
      {PXL_R8G8B8, 0x9c4be8a2f0caecc6ull},
      {PXL_X8R8G8B8, 0x9c4be8a2f0caecc6ull},
      {PXL_A8R8G8B8, 0x9c4be8a2f0caecc6ull},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.format);
    Scene scene(g.format);
    Target t(g.format, 150, 100);
    t.back.Fill(0xFF000000);
    t.comp.Fill(0xFF000000);
    scene.QueueOn(t.frame, 150, 100);
    // The queue is copied before Compose so the software reference draws the very same entries.
    std::vector<RenderQueueEntry> queued = t.frame.queue();
    t.Compose();
    EXPECT_TRUE(t.frame.lastStats().partial);
    // The background and the box are display-format copies, except with A8R8G8B8, which the cache
    // does not take.
    EXPECT_EQ(t.frame.lastStats().fastEntries, g.format == PXL_A8R8G8B8 ? 0u : 2u);
    // The frame equals the whole scene drawn in software.
    Buffer whole(g.format, 150, 100);
    whole.Fill(0xFF000000);
    gfxtest::ComposeWhole(whole.Surface(), queued);
    int x = 0, y = 0;
    EXPECT_EQ(gfxtest::CountDifferences(t.back, whole, &x, &y), 0) << x << "," << y;
    // The three formats with 8-bit colour channels share one golden value; the hash pins output
    // that the software reference would reproduce even if both paths changed alike.
    EXPECT_EQ(Hash(t.back), g.hash);
  }
}

// ------------------------------------------------------------------ differential

// Random frames, each begun with a clear or led by an opaque full-frame
// background: composing only the dirty cells gives the frame that drawing
// everything in software gives. With the back buffer reused, frames that
// repeat the last one's requests leave cells alone; cached images change
// their pixels without a word now and then, or announce a change.
void DifferentialRun(PixelFormat format, bool reuse) {
  // The seed depends on the format, so each format sees its own frames, the same on every run.
  std::mt19937 rng(1000 + format);
  // Whole edge cells count in the coverage: only a frame of whole cells
  // switches to whole-frame drawing when a full-frame image is marked.
  const bool aligned = format != PXL_X1R5G5B5;
  // 160 by 96 is 5 by 3 whole cells. 150 by 100 leaves part cells at the right and bottom, so for
  // X1R5G5B5 the whole-frame count is not checked.
  const int32_t w = aligned ? 160 : 150, h = aligned ? 96 : 100;
  // The image pool: cached display-format images, images made elsewhere in
  // the display format, per-pixel alpha, other opaque formats, palettised
  // images with and without a palette, run-length images.
  std::vector<InterfacePtr<IImageBase>> pool;
  auto make = [&](int32_t iw, int32_t ih, PixelFormat f) {
    auto img = NewImage(iw, ih, f);
    gfxtest::FillPixels(img.get(), [&](int32_t, int32_t) { return gfxtest::SpritePixel(rng); });
    return img;
  };
  // Slots 0..3 are the cached display-format images; the unannounced pixel changes below pick only
  // from these.
  for (int i = 0; i < 4; ++i) pool.emplace_back(make(8 + int32_t(rng() % 60), 8 + int32_t(rng() % 60), format).get());
  // Slot 4 has the display format but is not made by the graphics system, so it is not cached.
  auto plain = drel::DrelObject<CImage>::Create();
  plain->Init(50, 40, format);
  gfxtest::FillPixels(plain.get(), [&](int32_t, int32_t) { return gfxtest::SpritePixel(rng); });
  pool.emplace_back(plain.get());
  for (int i = 0; i < 3; ++i) pool.emplace_back(make(8 + int32_t(rng() % 60), 8 + int32_t(rng() % 60), PXL_A8R8G8B8).get());
  pool.emplace_back(make(33, 21, PXL_R8G8B8).get());
  pool.emplace_back(make(17, 40, PXL_R5G6B5).get());
  auto withPalette = make(20, 20, PXL_APAL8);
  withPalette->palette(gfxtest::MakePalette(5).get());
  pool.emplace_back(withPalette.get());
  pool.emplace_back(make(24, 24, PXL_PAL8).get());
  pool.emplace_back(make(40, 30, PXL_A8R8G8B8)->Compress(COMPRESS_DRLE).get());
  auto apal = make(25, 25, PXL_APAL8);
  apal->palette(gfxtest::MakePalette(6).get());
  pool.emplace_back(apal->Compress(COMPRESS_DRLE).get());
  auto opaque = [&](PixelFormat f) {
    auto img = NewImage(w, h, f);
    gfxtest::FillPixels(img.get(), [&](int32_t, int32_t) { return 0xFF000000u | rng(); });
    return img;
  };
  auto background = opaque(format);
  auto otherBackground = opaque(format == PXL_R8G8B8 ? PXL_X8R8G8B8 : PXL_R8G8B8);
  auto targetPalette = gfxtest::MakePalette(9);
  // 1.0, a candidate for copying, fills four of the ten slots. 0.0009 is dropped at queue time,
  // and NaN and 2.0 try alphas outside 0..1.
  const float alphas[] = {1.0f, 1.0f, 1.0f, 1.0f, 0.999f, 0.5f, 0.25f, kNaN, 0.0009f, 2.0f};

  struct Request {
    IImageBase* image;
    float alpha;
    Rect dst, src;
    // shape 0 passes no destination, 1 passes destination and source, and 2 and 3 pass only the
    // destination.
    int shape;
  };
  std::vector<Request> requests;
  Buffer back(format, w, h), comp(format, w, h), shared(format, w, h), want(format, w, h);
  CFrame frame;
  gfxtest::Install();
  frame.InitCache(format);
  frame.reuseBackBuffer(reuse);
  int partialFrames = 0, wholeFrames = 0;
  size_t reused = 0;
  for (int n = 0; n < 400; ++n) {
    // Every seventh frame uses one buffer as both surfaces. Its history differs from back and
    // want, which is harmless because each frame is cleared or begins with an opaque full-frame
    // image.
    const bool useShared = n % 7 == 6;
    Buffer& b = useShared ? shared : back;
    Buffer& c = useShared ? shared : comp;
    // A repeat replays the last requests over the same background, the case in which reuse may
    // leave cells alone.
    const bool repeat = n > 0 && rng() % 3 == 0;
    const int lead = repeat ? 1 : int(rng() % 3);
    // All three buffers get the same fill, and the frame is told, so the reference stays in step.
    if (lead == 0) {  // CLEAR_BACK
      const uint32_t clear = rng();
      b.Fill(clear);
      c.Fill(clear);
      want.Fill(clear);
      frame.BackBufferChanged();
    }
    if (lead == 1) frame.Queue(background.get(), nullptr, 1.0f, nullptr, nullptr, w, h);
    if (lead == 2) frame.Queue(otherBackground.get(), nullptr, 1.0f, nullptr, nullptr, w, h);
    // Now and then a cached image changes its pixels without a word, or
    // announces a change.
    const uint32_t change = rng() % 8;
    if (change < 2) {
      auto img = drel::Query<IImage>(pool[rng() % 4]);
      gfxtest::FillPixels(img.get(), [&](int32_t, int32_t) { return gfxtest::SpritePixel(rng); });
    } else if (change == 2) {
      auto img = drel::Query<IImage>(pool[rng() % 4]);
      // Writes one random byte straight into the image's data.
      img->imgData()->SetItem(int32_t(rng() % img->imgData()->Size()), uint8_t(rng()));
    } else if (change == 3) {
      AnnounceResource(pool[rng() % 4].get(), drelres::RES_MODIFIED);
    }
    if (!repeat) {
      requests.clear();
      // Usually up to 11 requests; every tenth frame up to 59, enough to push coverage high.
      const int count = int(rng() % (n % 10 == 9 ? 60 : 12));
      for (int i = 0; i < count; ++i) {
        // Destination x runs from -60 to w + 19 and sizes from -30 to 109, so many requests are
        // mirrored, empty, cut or off screen. Source corners may lie left of or above the image.
        Request r{pool[rng() % pool.size()].get(), alphas[rng() % 10],
                  Rect{int32_t(rng() % (w + 80)) - 60, int32_t(rng() % (h + 80)) - 60, int32_t(rng() % 140) - 30,
                       int32_t(rng() % 140) - 30},
                  Rect{int32_t(rng() % 20) - 4, int32_t(rng() % 20) - 4, int32_t(rng() % 80), int32_t(rng() % 80)},
                  int(rng() % 4)};
        requests.push_back(r);
      }
    }
    for (const Request& r : requests)
      frame.Queue(r.image, targetPalette.get(), r.alpha, r.shape == 0 ? nullptr : &r.dst,
                  r.shape == 1 ? &r.src : nullptr, w, h);
    const std::vector<RenderQueueEntry> queued = frame.queue();
    frame.Compose(b.Surface(), c.Surface(), false, nullptr, nullptr);
    (frame.lastStats().partial ? partialFrames : wholeFrames)++;
    reused += frame.lastStats().reusedCells;
    // The reference draws the same entries over want, which holds only this frame's common fill or
    // background.
    gfxtest::ComposeWhole(want.Surface(), queued);
    int x = 0, y = 0;
    const int diff = gfxtest::CountDifferences(b, want, &x, &y);
    ASSERT_EQ(diff, 0) << "frame " << n << " first at " << x << "," << y;
  }
  // Both the partial and the whole-frame path must be exercised often.
  EXPECT_GT(partialFrames, 60);
  if (aligned) {
    EXPECT_GT(wholeFrames, 20);
  }
  // Display formats with alpha have no copies to leave alone.
  EXPECT_EQ(reused > 500, reuse && !drelpixel::HasAlpha(format)) << reused;
}

TEST(Compose, DirtyCellsEqualWholeFrameSoftware) {
  for (PixelFormat format : {PXL_R5G6B5, PXL_X1R5G5B5, PXL_R8G8B8, PXL_X8R8G8B8, PXL_A8R8G8B8})
    for (bool reuse : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << format << (reuse ? ", back buffer reused" : ""));
      DifferentialRun(format, reuse);
    }
}

// The back buffer reused: cells that get the same copies are left alone;
// a pixel written through the image's bytes, an announced change or a write
// of the render target's own make them copied again.
TEST(Compose, ReusedCellsFollowChanges) {
  // 128 by 64 is 4 by 2 cells.
  Target t(PXL_X8R8G8B8, 128, 64);  // 8 cells
  t.frame.reuseBackBuffer(true);
  auto bg = Solid(128, 64, PXL_X8R8G8B8, 0xFF101010);
  auto sprite = Solid(10, 10, PXL_A8R8G8B8, 0xFFFF0000);
  const Rect at{5, 5, 10, 10};
  auto frame = [&] {
    t.Queue(bg.get(), 1.0f, nullptr);
    t.Queue(sprite.get(), 1.0f, &at);
    t.Compose();
    return t.frame.lastStats().reusedCells;
  };
  // The first frame has no earlier frame to match, so nothing is reused.
  EXPECT_EQ(frame(), 0u);
  // Only where the sprite was is copied again, then drawn over.
  EXPECT_EQ(frame(), 8u);
  ASSERT_EQ(t.frame.writtenRects().size(), 2u);
  ExpectRect(t.frame.writtenRects()[0], at);
  ExpectRect(t.frame.writtenRects()[1], at);
  // Byte 4 * (40 * 128 + 100) belongs to pixel (100, 40) of the 128-wide, 4-byte image. Writing it
  // through imgData makes every cell copy again, and the back pixel's low byte then shows 0x77.
  bg->imgData()->SetItem(4 * (40 * 128 + 100), 0x77);
  EXPECT_EQ(frame(), 0u);
  EXPECT_EQ(t.back.Pixel(100, 40) & 0xFF, 0x77u);
  EXPECT_EQ(frame(), 8u);
  // A writer that kept the pixels' address announces its change.
  uint8_t* pixels = bg->imgData()->Lock();
  bg->imgData()->Unlock();
  EXPECT_EQ(frame(), 0u);  // a lock counts as a write
  EXPECT_EQ(frame(), 8u);
  // A write through the pointer kept from that lock goes unseen until it is announced.
  pixels[4 * (40 * 128 + 101)] = 0x66;
  AnnounceResource(bg.get(), drelres::RES_MODIFIED);
  EXPECT_EQ(frame(), 0u);
  EXPECT_EQ(t.back.Pixel(101, 40) & 0xFF, 0x66u);
  // The render target's own writes.
  EXPECT_EQ(frame(), 8u);
  // The test overwrites the back buffer itself; BackBufferChanged makes the next frame copy
  // everything.
  t.back.Fill(0xFF000000);
  t.frame.BackBufferChanged();
  EXPECT_EQ(frame(), 0u);
  EXPECT_EQ(t.back.Pixel(100, 50) & 0xFFFFFF, 0x101010u);
  // A different place, or outlines, copy again.
  EXPECT_EQ(frame(), 8u);
  // The background moved 6 pixels right: the copies differ, so nothing is reused.
  const Rect moved{6, 0, 128, 64};
  t.Queue(bg.get(), 1.0f, &moved);
  t.Queue(sprite.get(), 1.0f, &at);
  t.Compose();
  EXPECT_EQ(t.frame.lastStats().reusedCells, 0u);
  t.Queue(bg.get(), 1.0f, nullptr);
  t.Compose(true);
  // After an outlined frame, the next frame copies every cell again, putting the background back
  // over the outline at (0, 0).
  EXPECT_EQ(frame(), 0u);
  EXPECT_EQ(t.back.Pixel(0, 0) & 0xFFFFFF, 0x101010u);
  // Off: everything is copied every frame.
  t.frame.reuseBackBuffer(false);
  // With reuse off, nothing is ever reused, and the second written rectangle is the whole 128 by
  // 64 target.
  EXPECT_EQ(frame(), 0u);
  EXPECT_EQ(frame(), 0u);
  ASSERT_EQ(t.frame.writtenRects().size(), 2u);
  ExpectRect(t.frame.writtenRects()[1], R(0, 0, 128, 64));
}

// ------------------------------------------------------------------ camera

TEST(Camera, StoresWhatItIsGiven) {
  auto camera = gfxtest::GraphicsSystem()->CreateCamera();
  ASSERT_TRUE(camera);
  // A new camera has no target.
  EXPECT_FALSE(camera->target());
  camera->MoveCamera(1, 2, 3);
  // MoveCamera adds to the position: twice (1, 2, 3) from the origin gives (2, 4, 6).
  camera->MoveCamera(1, 2, 3);
  EXPECT_EQ(camera->position()->x, 2.0f);
  EXPECT_EQ(camera->position()->y, 4.0f);
  EXPECT_EQ(camera->position()->z, 6.0f);
  // Values pass through unchecked, even zero, negative, huge or infinite. Each pair reads back
  // exactly as set, in the order given.
  for (float v : {0.0f, -1.5f, 1e30f, std::numeric_limits<float>::infinity()}) {
    float a = 7, b = 7;
    camera->SetFOV(v, -v);
    camera->GetFOV(&a, &b);
    EXPECT_EQ(a, v);
    EXPECT_EQ(b, -v);
    camera->SetNearFar(-v, v);
    camera->GetNearFar(&a, &b);
    EXPECT_EQ(a, -v);
    EXPECT_EQ(b, v);
  }
  float a = 7, b = 7;
  // A NaN field of view is stored as is.
  camera->SetFOV(kNaN, 1);
  camera->GetFOV(&a, &b);
  EXPECT_TRUE(std::isnan(a));
  // Null output pointers must be accepted.
  camera->GetFOV(nullptr, nullptr);
  camera->heading(10);
  camera->pitch(20);
  camera->roll(30);
  // Heading, pitch and roll are stored separately: 10 + 20 + 30.
  EXPECT_EQ(camera->heading() + camera->pitch() + camera->roll(), 60.0f);
  // A null position keeps the previous (2, 4, 6).
  camera->position(nullptr);
  EXPECT_EQ(camera->position()->x, 2.0f);
}

TEST(Camera, HoldsItsTargetAndIgnoresScenes) {
  // Sets the flag it is given from its destructor, showing when its last reference goes.
  struct Watched : drelsupport::CRecordingTarget {
    bool* gone = nullptr;
    ~Watched() override { *gone = true; }
  };
  bool gone = false;
  auto camera = gfxtest::GraphicsSystem()->CreateCamera();
  {
    auto target = drel::DrelObject<Watched>::Create();
    target->gone = &gone;
    camera->target(target.get());
    EXPECT_EQ(camera->target().get(), static_cast<IRenderTarget*>(target.get()));
  }
  // The local reference is gone; only the camera's reference remains.
  EXPECT_FALSE(gone);  // the camera keeps it alive
  camera->target(nullptr);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(camera->target());
  camera->scene(nullptr);
  EXPECT_FALSE(camera->scene());
  // The camera answers to ICamera but is not itself a render target.
  EXPECT_TRUE(drel::Query<ICamera>(camera));
  EXPECT_FALSE(drel::Query<IRenderTarget>(camera));
}

// The two transforms are built in opposite orders: one maps camera space to
// the world, the other undoes it.
TEST(Camera, Transforms) {
  auto camera = gfxtest::GraphicsSystem()->CreateCamera();
  // With the scene module unregistered, neither transform can be built.
  DrelUnregisterModule("drelscene");
  EXPECT_FALSE(camera->CameraToWorld());
  EXPECT_FALSE(camera->WorldToCamera());
  DrelRegisterModule("drelscene", &drelscene::CreateComponent, nullptr);
  const drelscene::Point pos{1, 2, 3};
  camera->position(&pos);
  // At position (1, 2, 3) with heading 90, the camera origin maps to the position, camera +x to
  // world +y, so (1, 0, 0) goes to (1, 3, 3), and camera +y to world -x, so (0, 1, 0) goes to (0,
  // 2, 3).
  camera->heading(90);
  auto toWorld = camera->CameraToWorld();
  auto toCamera = camera->WorldToCamera();
  ASSERT_TRUE(toWorld && toCamera);
  struct Pair {
    drelscene::Point cam, world;
  } pairs[] = {{{0, 0, 0}, {1, 2, 3}}, {{1, 0, 0}, {1, 3, 3}}, {{0, 1, 0}, {0, 2, 3}}};
  for (const Pair& p : pairs) {
    drelscene::Point out{};
    toWorld->TransformPoint(&p.cam, &out);
    EXPECT_NEAR(out.x, p.world.x, 1e-5);
    EXPECT_NEAR(out.y, p.world.y, 1e-5);
    EXPECT_NEAR(out.z, p.world.z, 1e-5);
    // The inverse sends each world point back to its camera point.
    toCamera->TransformPoint(&p.world, &out);
    EXPECT_NEAR(out.x, p.cam.x, 1e-5);
    EXPECT_NEAR(out.y, p.cam.y, 1e-5);
    EXPECT_NEAR(out.z, p.cam.z, 1e-5);
  }
  // The scene module is unregistered again at the end.
  DrelUnregisterModule("drelscene");
}

}  // namespace
