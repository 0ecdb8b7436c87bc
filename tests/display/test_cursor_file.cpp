// The cursor-file reader: every depth, the entry it picks, hot spots, the
// transparency rule and damaged files.
#include <gtest/gtest.h>

#include "cursor_files.h"
#include "dreldisplay/cursor_file.h"

namespace {

using namespace cursorfiles;
using dreldisplay::CursorImage;
using dreldisplay::ReadCursorFile;

// What the reader must give for an image: opaque where not masked.
std::vector<uint32_t> Expected(const Image& im) {
  std::vector<uint32_t> out(im.argb.size(), 0);
  for (size_t i = 0; i < out.size(); ++i)
    if (!im.mask[i]) out[i] = im.argb[i] | 0xFF000000u;
  return out;
}

TEST(CursorFile, EveryDepthReadsBackTopDown) {
  for (uint16_t bpp : {1, 4, 8, 24, 32}) {
    SCOPED_TRACE(bpp);
    Image im = Pattern(32, 32, bpp);
    im.hotX = 5, im.hotY = 9;
    const auto file = File(2, {im});
    CursorImage out;
    ASSERT_TRUE(ReadCursorFile(file.data(), file.size(), out));
    EXPECT_EQ(out.width, 32);
    EXPECT_EQ(out.height, 32);
    EXPECT_EQ(out.hotX, 5);
    EXPECT_EQ(out.hotY, 9);
    EXPECT_EQ(out.argb, Expected(im));
  }
}

TEST(CursorFile, AlphaBelowFullIsTransparent) {
  Image im = Pattern(8, 4, 32);
  im.argb[1] = 0x80123456u;  // half transparent: gone
  im.argb[2] = 0x00FFFFFFu;
  im.withMask = false;       // 32-bit images may leave the mask out
  const auto file = File(2, {im});
  CursorImage out;
  ASSERT_TRUE(ReadCursorFile(file.data(), file.size(), out));
  EXPECT_EQ(out.argb[0], 0u);  // alpha 0 in the left column
  EXPECT_EQ(out.argb[1], 0u);
  EXPECT_EQ(out.argb[2], 0u);
  EXPECT_EQ(out.argb[3], im.argb[3]);
}

TEST(CursorFile, PicksTheEntryNearest32AndIconsGetACentredHotSpot) {
  const auto file = File(1, {Pattern(16, 16, 8), Pattern(32, 32, 4), Pattern(32, 32, 24), Pattern(48, 48, 32)});
  CursorImage out;
  ASSERT_TRUE(ReadCursorFile(file.data(), file.size(), out));
  EXPECT_EQ(out.width, 32);
  EXPECT_EQ(out.argb, Expected(Pattern(32, 32, 24)));  // the deeper of the two 32 x 32 entries
  EXPECT_EQ(out.hotX, 16);
  EXPECT_EQ(out.hotY, 16);
}

TEST(CursorFile, PngEntriesAndBrokenEntriesArePassedOver) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0};
  std::vector<uint8_t> broken(60, 0);  // a header of size 0
  const auto onlyPng = File(1, {}, {png});
  CursorImage out;
  EXPECT_FALSE(ReadCursorFile(onlyPng.data(), onlyPng.size(), out));
  auto file = File(2, {Pattern(16, 16, 8)}, {png, broken});
  ASSERT_TRUE(ReadCursorFile(file.data(), file.size(), out));
  EXPECT_EQ(out.width, 16);
}

TEST(CursorFile, DamagedFilesAreRefused) {
  const auto good = File(2, {Pattern(32, 32, 8)});
  CursorImage out;
  // Every truncation fails cleanly.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ReadCursorFile(good.data(), n, out)) << n;
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"reserved word", 0, {1, 0}},
      {"type", 2, {3, 0}},
      {"no entries", 4, {0, 0}},
      {"entry past the end", 6 + 12, {0xF0, 0xFF, 0xFF, 0xFF}},
      {"entry size past the end", 6 + 8, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"palette larger than the depth", 22 + 32, {0, 2, 0, 0}},
      {"compressed bitmap", 22 + 16, {1, 0, 0, 0}},
      {"negative width", 22 + 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"odd doubled height", 22 + 8, {63, 0, 0, 0}},
      {"huge width", 22 + 4, {0, 0, 1, 0}},
      {"depth 2", 22 + 14, {2, 0}},
  };
  for (const Case& c : cases) {
    auto bad = good;
    for (size_t i = 0; i < c.bytes.size(); ++i) bad[c.offset + i] = c.bytes[i];
    EXPECT_FALSE(ReadCursorFile(bad.data(), bad.size(), out)) << c.what;
  }
  // A palette index past the palette it declares.
  Image im = Pattern(8, 8, 8);
  auto file = File(2, {im});
  file[22 + 32] = 2;  // four colours used, two declared
  EXPECT_FALSE(ReadCursorFile(file.data(), file.size(), out));
}

}  // namespace
