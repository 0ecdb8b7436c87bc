// The rules of the pixel model, the kernels and Blit, as golden rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.h"

using namespace pixeltest;

namespace {

// One pixel of format s blitted onto one pixel of format d; the destination
// pixel's value (little-endian) afterwards.
uint32_t One(PixelFormat d, uint32_t dv, PixelFormat s, uint32_t sv, BlitMode mode = BLIT_COPY,
             float alpha = 1.0f, const uint32_t* pal = nullptr, bool* result = nullptr) {
  // The helper works on 1x1 surfaces with a 4-byte stride, so any format up to 32 bits fits in one
  // uint32_t. The bytes of dv and sv keep host order. Only the source gets the palette.
  uint8_t db[4], sb[4];
  std::memcpy(db, &dv, 4);
  std::memcpy(sb, &sv, 4);
  PixelSurface dst(d, db, 1, 1, 4, nullptr), src(s, sb, 1, 1, 4, pal);
  // Null rectangles and both flip flags false mean exactly the one pixel is processed. The Boolean
  // result goes out only through result, so callers that pass no pointer ignore a refusal and just
  // see the destination bytes.
  const bool r = Blit(dst, src, mode, alpha, nullptr, nullptr, false, false);
  if (result) *result = r;
  uint32_t out = 0;
  // Only BitsPerPixel(d)/8 bytes are read back, so the unused high bytes of out stay zero. This is
  // why R8G8B8 expectations are masked with & 0xFFFFFF and 16-bit formats never exceed 0xFFFF.
  std::memcpy(&out, db, BitsPerPixel(d) / 8);
  return out;
}
uint32_t Comp(PixelFormat d, uint32_t dv, PixelFormat s, uint32_t sv, int a, const uint32_t* pal = nullptr) {
  // Composite mode with a global alpha made by AlphaFor from the byte level a. The rows below
  // treat a as 0..255.
  return One(d, dv, s, sv, BLIT_COMPOSITE, AlphaFor(a), pal);
}
// Alpha goes in the top byte and l in each of the three low bytes. For example, Grey(50) is
// 0xFF323232 and Grey(1, 9) is 0x09010101.
uint32_t Grey(int l, int a = 255) { return uint32_t(a) << 24 | uint32_t(l) * 0x010101u; }

// BitsPerPixel gives 0 for the unknown format, the count sentinel and any out-of-range value. Of
// the first 20 values, only R8G8B8 is 24 bits.
TEST(PixelFormats, Predicates) {
  EXPECT_EQ(BitsPerPixel(PXL_UNKNOWN), 0u);
  EXPECT_EQ(BitsPerPixel(PXL_NUMFORMATS), 0u);
  EXPECT_EQ(BitsPerPixel(PixelFormat(1000)), 0u);
  EXPECT_EQ(BitsPerPixel(PXL_A8PAL8), 16u);
  for (int f = 0; f < 20; ++f) EXPECT_EQ(BitsPerPixel(PixelFormat(f)) == 24, f == PXL_R8G8B8);
  EXPECT_TRUE(HasAlpha(PXL_A8PAL8));
  EXPECT_TRUE(HasAlpha(PXL_APAL8));
  EXPECT_FALSE(HasAlpha(PXL_X1R5G5B5));
  EXPECT_FALSE(HasAlpha(PXL_PAL8));
  EXPECT_FALSE(HasAlpha(PixelFormat(13)));
  EXPECT_TRUE(IsPalettized(PXL_A8PAL8));
  EXPECT_FALSE(IsPalettized(PXL_A8LUM8));
  uint8_t buf[8];
  PixelSurface s(PXL_A8, buf + 4, 2, 2, 2, nullptr);
  // GetRow is base plus y times stride, with no clamping in either direction. Here buf+4 - 2 gives
  // buf+2 and buf+4 + 2*2 gives buf+8. A null base gives null.
  EXPECT_EQ(s.GetRow(-1), buf + 2);
  EXPECT_EQ(s.GetRow(2), buf + 8);
  EXPECT_EQ(PixelSurface(PXL_A8, nullptr, 5, 5, 5, nullptr).GetRow(0), nullptr);
}

TEST(PixelModel, WideningOfFields) {
  // 5-bit fields 1, 2, 16, 30, 31 and 6-bit fields 1, 32, 63, read through R5G6B5.
  const std::pair<int, int> five[] = {{1, 15}, {2, 16}, {16, 128}, {30, 240}, {31, 255}};
  // f << 11 places f in the red field, and >> 16 & 255 reads the red byte back. Rows 2, 16 and 30
  // are f*8, while 1 and 31 give 15 and 255.
  for (auto [f, v] : five) EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_R5G6B5, f << 11) >> 16 & 255, uint32_t(v));
  const std::pair<int, int> six[] = {{1, 7}, {32, 128}, {62, 248}, {63, 255}};
  // f << 5 places f in the green field, and >> 8 & 255 reads the green byte. Rows 32 and 62 are
  // f*4, while 1 and 63 give 7 and 255.
  for (auto [f, v] : six) EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_R5G6B5, f << 5) >> 8 & 255, uint32_t(v));
  // Green 5 -> 2 one way; green 1 -> 3 the other; a round trip turns 2 into 3.
  EXPECT_EQ(One(PXL_X1R5G5B5, 0, PXL_R5G6B5, 5 << 5) >> 5 & 31, 2u);
  EXPECT_EQ(One(PXL_R5G6B5, 0, PXL_X1R5G5B5, 1 << 5) >> 5 & 63, 3u);
  // The inner call narrows 6-bit green 2 into X1R5G5B5. The outer call feeds that result back as
  // its source value.
  EXPECT_EQ(One(PXL_R5G6B5, 0, PXL_X1R5G5B5, One(PXL_X1R5G5B5, 0, PXL_R5G6B5, 2 << 5)) >> 5 & 63, 3u);
  // 1-bit alpha.
  EXPECT_EQ(One(PXL_A1R5G5B5, 0, PXL_A8R8G8B8, 0x7F000000) & 0x8000, 0u);
  EXPECT_EQ(One(PXL_A1R5G5B5, 0, PXL_A8R8G8B8, 0x80000000) & 0x8000, 0x8000u);
  EXPECT_EQ(One(PXL_A8, 0, PXL_A1R5G5B5, 0x8000), 255u);
  EXPECT_EQ(One(PXL_A8, 7, PXL_A1R5G5B5, 0x7FFF), 0u);
}

TEST(PixelModel, LuminanceOfGreys) {
  // These grey levels come out one lower when an A8R8G8B8 grey goes into LUM8. From X8R8G8B8 into
  // A8LUM8, only 233 is lowered.
  const int lowered[] = {43, 86, 91, 167, 172, 182, 187, 233};
  for (int l = 0; l < 256; ++l) {
    const bool low = std::find(std::begin(lowered), std::end(lowered), l) != std::end(lowered);
    EXPECT_EQ(One(PXL_LUM8, 0, PXL_A8R8G8B8, Grey(l)), uint32_t(low ? l - 1 : l)) << l;
    EXPECT_EQ(One(PXL_A8LUM8, 0, PXL_X8R8G8B8, Grey(l)) & 255, uint32_t(l == 233 ? 232 : l)) << l;
  }
  // An A8LUM8 source at level 43 goes through the same lowering into LUM8 (42). A LUM8-to-LUM8
  // copy keeps 43.
  EXPECT_EQ(One(PXL_LUM8, 0, PXL_A8LUM8, 0xFF00 | 43), 42u);
  EXPECT_EQ(One(PXL_LUM8, 0, PXL_LUM8, 43), 43u);
  EXPECT_EQ(One(PXL_LUM8, 0, PXL_X8R8G8B8, Grey(43)), 43u);  // the A8LUM8 order
  EXPECT_EQ(One(PXL_A8LUM8, 0, PXL_A8R8G8B8, Grey(233)) & 255, 232u);
}

// The grey level of every RGB triple in both orders, against the model.
TEST(PixelModel, LuminanceOfEveryTriple) {
  // For each red value, the source plane holds every green (row) and blue (column). That is 65536
  // pixels per Blit and all 2^24 triples in total.
  Buffer src(PXL_A8R8G8B8, 256, 256, 0);
  Buffer lum(PXL_LUM8, 256, 256, 0), grey(PXL_A8LUM8, 256, 256, 0);
  for (int r = 0; r < 256; ++r) {
    for (int g = 0; g < 256; ++g)
      for (int b = 0; b < 256; ++b) {
        uint8_t* p = src.Pixel(b, g);
        // Bytes are blue, green, red, alpha, which matches 0xAARRGGBB read little-endian. Alpha
        // 255 makes the A8R8G8B8 and X8R8G8B8 readings the same colour.
        p[0] = uint8_t(b), p[1] = uint8_t(g), p[2] = uint8_t(r), p[3] = 255;
      }
    for (PixelFormat sf : {PXL_A8R8G8B8, PXL_X8R8G8B8}) {
      // Only the format field changes, so the same bytes are read as the other source format.
      src.format = sf;
      ASSERT_TRUE(Blit(lum.Surface(), src.Surface(), BLIT_COPY, 1, nullptr, nullptr, false, false));
      ASSERT_TRUE(Blit(grey.Surface(), src.Surface(), BLIT_COPY, 1, nullptr, nullptr, false, false));
      // LUM8 from X8R8G8B8 and A8LUM8 from A8R8G8B8 swap the orders, so
      // both destinations sum in one order per source.
      const bool lum8Order = sf == PXL_A8R8G8B8;
      for (int g = 0; g < 256; ++g)
        for (int b = 0; b < 256; ++b) {
          // Each destination is checked against ref::Lum with the order flag chosen for this
          // source. The first mismatch stops the test and prints the triple.
          ASSERT_EQ(*lum.Pixel(b, g), ref::Lum(lum8Order, r, g, b)) << r << " " << g << " " << b;
          ASSERT_EQ(*grey.Pixel(b, g), ref::Lum(lum8Order, r, g, b)) << r << " " << g << " " << b;
        }
    }
    src.format = PXL_A8R8G8B8;
  }
}

TEST(PixelModel, ConversionExceptions) {
  const uint32_t pal[4] = {0x11223344, 0x00FFFFFF, 0x80405060, 0xFF0000FF};
  // An A8 source carries its value as the level into LUM8. Into A8LUM8 it becomes the alpha byte
  // with luma zero, so 0xFFFF becomes 200 << 8. Into R8G8B8 it gives black.
  EXPECT_EQ(One(PXL_LUM8, 0, PXL_A8, 200), 200u);
  EXPECT_EQ(One(PXL_A8LUM8, 0xFFFF, PXL_A8, 200), 200u << 8);
  EXPECT_EQ(One(PXL_R8G8B8, 0xFFFFFF, PXL_A8, 200), 0u);
  for (PixelFormat s : {PXL_LUM8, PXL_PAL8, PXL_A8PAL8, PXL_R5G6B5, PXL_X1R5G5B5, PXL_R8G8B8, PXL_X8R8G8B8})
    EXPECT_EQ(One(PXL_A8, 0, s, 0x0000, BLIT_COPY, 1, pal), 255u) << s;
  // The A8PAL8 value 0x0002 picks palette entry 2 and keeps its colour, and the rows expect alpha
  // 0xFF. Into X8R8G8B8 the top byte is 0.
  EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_A8PAL8, 0x0002, BLIT_COPY, 1, pal), 0xFF405060u);
  EXPECT_EQ(One(PXL_X8R8G8B8, 0, PXL_A8PAL8, 0x0002, BLIT_COPY, 1, pal), 0x00405060u);
  // PAL8 into X8R8G8B8 keeps the palette entry's top byte 0x11. Into A8R8G8B8 the alpha is forced
  // to 0xFF.
  EXPECT_EQ(One(PXL_X8R8G8B8, 0, PXL_PAL8, 0, BLIT_COPY, 1, pal), 0x11223344u);
  EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_PAL8, 0, BLIT_COPY, 1, pal), 0xFF223344u);
  // X8 into A8 forces the top byte to 0xFF. A8 into X8 carries 0x12 through unchanged.
  EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_X8R8G8B8, 0x12345678), 0xFF345678u);
  EXPECT_EQ(One(PXL_X8R8G8B8, 0, PXL_A8R8G8B8, 0x12345678), 0x12345678u);
  // A1-to-X1 keeps bit 15 set. R5G6B5 white narrows to 0x7FFF with bit 15 clear.
  EXPECT_EQ(One(PXL_X1R5G5B5, 0, PXL_A1R5G5B5, 0x8123), 0x8123u);
  EXPECT_EQ(One(PXL_X1R5G5B5, 0, PXL_R5G6B5, 0xFFFF), 0x7FFFu);
}

TEST(KeyedCopy, Rules) {
  const uint32_t pal[2] = {0x00FFFFFF, 0x01FFFFFF};
  // A source alpha of 0 skips the pixel. Any nonzero alpha, even 1, copies the whole pixel
  // verbatim.
  EXPECT_EQ(One(PXL_A8R8G8B8, 0x12345678, PXL_A8R8G8B8, 0x00FFFFFF, BLIT_KEYED), 0x12345678u);
  EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0x01FFFFFF, BLIT_KEYED), 0x01FFFFFFu);
  // The pixel is written, but alpha 1 is below the 0x80 threshold, so the 1-bit alpha stays clear.
  EXPECT_EQ(One(PXL_A1R5G5B5, 0, PXL_A8R8G8B8, 0x01FFFFFF, BLIT_KEYED), 0x7FFFu);
  // The A1 source is keyed on its alpha bit: clear keeps 0x1234, and set writes black.
  EXPECT_EQ(One(PXL_R5G6B5, 0x1234, PXL_A1R5G5B5, 0x7FFF, BLIT_KEYED), 0x1234u);
  EXPECT_EQ(One(PXL_R5G6B5, 0x1234, PXL_A1R5G5B5, 0x8000, BLIT_KEYED), 0u);
  // APAL8 is keyed on the palette entry's alpha. Entry 0 has alpha 0 and is skipped, while entry 1
  // has alpha 1 and copies white.
  EXPECT_EQ(One(PXL_R8G8B8, 0x123456, PXL_APAL8, 0, BLIT_KEYED, 1, pal), 0x123456u);
  EXPECT_EQ(One(PXL_R8G8B8, 0x123456, PXL_APAL8, 1, BLIT_KEYED, 1, pal), 0xFFFFFFu);
  // The high byte of 0x0001 is zero, yet the pixel is still copied.
  EXPECT_EQ(One(PXL_R8G8B8, 0x123456, PXL_A8PAL8, 0x0001, BLIT_KEYED, 1, pal), 0xFFFFFFu);
  // An A8 source keys on its value: 200 is written as the LUM8 level and 0 keeps 9. Into R5G6B5,
  // alpha 1 writes black.
  EXPECT_EQ(One(PXL_LUM8, 9, PXL_A8, 200, BLIT_KEYED), 200u);
  EXPECT_EQ(One(PXL_LUM8, 9, PXL_A8, 0, BLIT_KEYED), 9u);
  EXPECT_EQ(One(PXL_R5G6B5, 0xFFFF, PXL_A8, 1, BLIT_KEYED), 0u);
  EXPECT_EQ(One(PXL_X8R8G8B8, 0x77000000, PXL_A8R8G8B8, 0x80102030, BLIT_KEYED), 0x80102030u);
  EXPECT_EQ(One(PXL_X1R5G5B5, 0, PXL_A1R5G5B5, 0x8001, BLIT_KEYED), 0x8001u);
  // Palettised destinations: keyed from a source with alpha is refused.
  bool r = true;
  // A keyed blit between APAL8 surfaces is refused.
  One(PXL_APAL8, 0, PXL_APAL8, 0, BLIT_KEYED, 1, pal, &r);
  EXPECT_FALSE(r);
  // PAL8 onto PAL8 succeeds and copies index 7 as is.
  EXPECT_EQ(One(PXL_PAL8, 5, PXL_PAL8, 7, BLIT_KEYED, 1, pal, &r), 7u);
  EXPECT_TRUE(r);
  // Flipped keyed copy: a row whose left half is transparent.
  uint32_t srcRow[4] = {0, 0, 0xFF0000FF, 0xFF00FF00}, dstRow[4] = {1, 1, 1, 1};
  PixelSurface s(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(srcRow), 4, 1, 16, nullptr);
  PixelSurface d(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(dstRow), 4, 1, 16, nullptr);
  // The first flag mirrors horizontally, so the destination reads the source right to left. dst[0]
  // and dst[1] get source pixels 3 and 2, and dst[2] and dst[3] map to the alpha-0 pixels and keep
  // 1.
  ASSERT_TRUE(Blit(d, s, BLIT_KEYED, 1, nullptr, nullptr, true, false));
  EXPECT_EQ(dstRow[0], 0xFF00FF00u);
  EXPECT_EQ(dstRow[1], 0xFF0000FFu);
  EXPECT_EQ(dstRow[2], 1u);
}

TEST(HalfBlend, Rules) {
  // Channels are averaged with truncation and alpha is forced to 0xFF. For example, (0x10+0xFF)/2
  // = 0x87, 0x20/2 = 0x10 and 0x30/2 = 0x18.
  EXPECT_EQ(One(PXL_A8R8G8B8, 0x00102030, PXL_A8R8G8B8, 0x80FF0000, BLIT_HALF), 0xFF871018u);
  EXPECT_EQ(One(PXL_A8R8G8B8, 0x00FFFFFF, PXL_A8R8G8B8, 0x01000000, BLIT_HALF), 0xFF7F7F7Fu);
  // A source alpha of 0 leaves the destination untouched, alpha included.
  EXPECT_EQ(One(PXL_A8R8G8B8, 0x00FFFFFF, PXL_A8R8G8B8, 0x00000000, BLIT_HALF), 0x00FFFFFFu);
  // An X8 destination ends with a zero top byte even though both inputs had 0xFF there.
  EXPECT_EQ(One(PXL_X8R8G8B8, 0xFF000000, PXL_X8R8G8B8, 0xFFFFFFFF, BLIT_HALF), 0x007F7F7Fu);
  EXPECT_EQ(One(PXL_A8, 5, PXL_A8, 0, BLIT_HALF), 5u);
  // An A8 blend turns any nonzero source into 255.
  EXPECT_EQ(One(PXL_A8, 5, PXL_A8, 1, BLIT_HALF), 255u);
  // Averaging equal LUM8 levels still applies the lowered-level rule (233 to 232, 43 to 42). In
  // A8LUM8 only 233 drops.
  EXPECT_EQ(One(PXL_LUM8, 233, PXL_LUM8, 233, BLIT_HALF), 232u);
  EXPECT_EQ(One(PXL_A8LUM8, 233, PXL_A8LUM8, 0xFF00 | 233, BLIT_HALF), 0xFF00u | 232);
  EXPECT_EQ(One(PXL_LUM8, 43, PXL_LUM8, 43, BLIT_HALF), 42u);
  EXPECT_EQ(One(PXL_A8LUM8, 43, PXL_A8LUM8, 0xFF00 | 43, BLIT_HALF), 0xFF00u | 43);
  EXPECT_EQ(One(PXL_LUM8, 200, PXL_LUM8, 100, BLIT_HALF), 150u);
  // (255+0)/2 truncates to 127.
  EXPECT_EQ(One(PXL_LUM8, 255, PXL_LUM8, 0, BLIT_HALF), 127u);
  EXPECT_EQ(One(PXL_A8LUM8, 0x1234, PXL_A8LUM8, 0x0050, BLIT_HALF), 0x1234u);
  // Red byte 1 averaged with red field 1 gives 0 from A8R8G8B8 but 1 from X8R8G8B8.
  EXPECT_EQ(One(PXL_R5G6B5, 1 << 11, PXL_A8R8G8B8, 0xFF010000, BLIT_HALF) >> 11, 0u);
  EXPECT_EQ(One(PXL_R5G6B5, 1 << 11, PXL_X8R8G8B8, 0xFF010000, BLIT_HALF) >> 11, 1u);
  // White averaged with black gives 0x7BEF, which is fields 15, 31 and 15.
  EXPECT_EQ(One(PXL_R5G6B5, 0xFFFF, PXL_A8R8G8B8, 0xFF000000, BLIT_HALF), 0x7BEFu);
  // 0xBC00 is alpha set, red 15 (half of 31) and green and blue zero.
  EXPECT_EQ(One(PXL_A1R5G5B5, 0, PXL_A1R5G5B5, 0xFC00, BLIT_HALF), 0xBC00u);
  EXPECT_EQ(One(PXL_A1R5G5B5, 0x1111, PXL_A1R5G5B5, 0x7C00, BLIT_HALF), 0x1111u);
}

TEST(AlphaBlend, Rules) {
  // Black at alpha 0x7F keeps 128/255 of the destination: 100 and 101 both land on 50. The result
  // alpha is 0xFF whatever the destination alpha was.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, Grey(101, 9), PXL_A8R8G8B8, 0x7F000000, 255), Grey(50));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, Grey(100, 9), PXL_A8R8G8B8, 0x7F000000, 255), Grey(50));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, Grey(255, 1), 255), Grey(1));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, Grey(255, 254), 255), Grey(254));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, Grey(255, 255), 255), Grey(255));
  // White under black at alpha 1 gives 253, not 254.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, Grey(255), PXL_A8R8G8B8, Grey(0, 1), 255), Grey(253));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, Grey(255), PXL_A8R8G8B8, Grey(0, 254), 255), Grey(0));
  // A source alpha of 0 leaves the destination, including its top byte.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0x12345678, PXL_A8R8G8B8, 0x00FFFFFF, 255), 0x12345678u);
  // Blending into X8 clears the top byte, but a full-alpha copy at 255 writes 0xFF there.
  EXPECT_EQ(Comp(PXL_X8R8G8B8, 0xFF000000, PXL_A8R8G8B8, Grey(255, 128), 255), 0x00808080u);
  EXPECT_EQ(Comp(PXL_X8R8G8B8, 0, PXL_A8R8G8B8, Grey(255, 255), 255), 0xFFFFFFFFu);
  // Black at alpha 3 lowers 6-bit green from 63 to 62, while the 5-bit red and blue fields stay at
  // 10.
  EXPECT_EQ(Comp(PXL_R5G6B5, (10 << 11) | (63 << 5) | 10, PXL_A8R8G8B8, 0x03000000, 255),
            (10u << 11) | (62u << 5) | 10u);
  EXPECT_EQ(Comp(PXL_R5G6B5, 0, PXL_A8R8G8B8, 0x03FFFFFF, 255), 0u);
  // Alpha 6 leaves the colour fields at 31 but clears bit 15. Alpha 7 drops each field to 30
  // (0x7BDE). Alpha 0 leaves all 16 bits.
  EXPECT_EQ(Comp(PXL_X1R5G5B5, 0xFFFF, PXL_A8R8G8B8, 0x06000000, 255), 0x7FFFu);
  EXPECT_EQ(Comp(PXL_X1R5G5B5, 0xFFFF, PXL_A8R8G8B8, 0x07000000, 255), 0x7BDEu);
  EXPECT_EQ(Comp(PXL_X1R5G5B5, 0xFFFF, PXL_A8R8G8B8, 0x00000000, 255), 0xFFFFu);
  // A8 value 128 blends as black at alpha 128, exactly like the A8R8G8B8 row below.
  EXPECT_EQ(Comp(PXL_R5G6B5, 0xFFFF, PXL_A8, 128, 255), 0x7BEFu);
  EXPECT_EQ(Comp(PXL_R5G6B5, 0xFFFF, PXL_A8R8G8B8, 0x80000000, 255), 0x7BEFu);
  // 0xC210 is alpha set with each field at 16.
  EXPECT_EQ(Comp(PXL_A1R5G5B5, 0, PXL_A8R8G8B8, 0x80FFFFFF, 255), 0xC210u);
  EXPECT_EQ(Comp(PXL_A1R5G5B5, 0x7FFF, PXL_A8R8G8B8, 0x00FFFFFF, 255), 0x7FFFu);
  for (uint32_t a = 1; a < 256; ++a) EXPECT_EQ(Comp(PXL_A8, 0, PXL_A8, a, 255), 255u);
  EXPECT_EQ(Comp(PXL_A8, 7, PXL_A8, 0, 255), 7u);
  // An A8 source into LUM8 blends black at its alpha (128 gives 99, 254 gives 0), but 255 gives
  // 255.
  EXPECT_EQ(Comp(PXL_LUM8, 200, PXL_A8, 128, 255), 99u);
  EXPECT_EQ(Comp(PXL_LUM8, 200, PXL_A8, 254, 255), 0u);
  EXPECT_EQ(Comp(PXL_LUM8, 200, PXL_A8, 255, 255), 255u);
  EXPECT_EQ(Comp(PXL_A8LUM8, 200, PXL_A8, 128, 255), 0xFF00u | 99);
  const uint32_t pixel = 0x12345678;
  // An A8 source replaces only the top byte with its value and keeps the colour bytes.
  for (uint32_t a : {0u, 200u, 255u}) EXPECT_EQ(Comp(PXL_A8R8G8B8, pixel, PXL_A8, a, 255), (a << 24) | 0x345678u);
  // Luma 100 at alpha 64 over grey 200 gives 174.
  EXPECT_EQ(Comp(PXL_R8G8B8, Grey(200) & 0xFFFFFF, PXL_A8LUM8, (64 << 8) | 100, 255), Grey(174) & 0xFFFFFF);
  // The lowered levels 43 and 233 drop when blending into LUM8. In A8LUM8 only 233 drops.
  EXPECT_EQ(Comp(PXL_LUM8, 43, PXL_A8LUM8, (200 << 8) | 43, 255), 42u);
  EXPECT_EQ(Comp(PXL_LUM8, 233, PXL_A8LUM8, (200 << 8) | 233, 255), 232u);
  EXPECT_EQ(Comp(PXL_LUM8, 100, PXL_A8LUM8, (200 << 8) | 100, 255), 100u);
  EXPECT_EQ(Comp(PXL_A8LUM8, 233, PXL_A8LUM8, (200 << 8) | 233, 255), 0xFF00u | 232);
  EXPECT_EQ(Comp(PXL_A8LUM8, 43, PXL_A8LUM8, (200 << 8) | 43, 255), 0xFF00u | 43);
  // The same A1R5G5B5 pixel gives luma 96 when composited but 97 when copied.
  EXPECT_EQ(Comp(PXL_A8LUM8, 0, PXL_A1R5G5B5, 0x8000 | (27 << 10) | (7 << 5) | 7, 255), 0xFF00u | 96);
  EXPECT_EQ(One(PXL_A8LUM8, 0, PXL_A1R5G5B5, 0x8000 | (27 << 10) | (7 << 5) | 7) & 255, 97u);
  EXPECT_EQ(Comp(PXL_R5G6B5, 0, PXL_A1R5G5B5, 0x8000 | (1 << 5), 255) >> 5 & 63, 3u);
  EXPECT_EQ(Comp(PXL_R5G6B5, 0x1234, PXL_A1R5G5B5, 1 << 5, 255), 0x1234u);
  const uint32_t white[1] = {0x00FFFFFF};
  // Palette entry 0 has alpha 0, yet the composite writes opaque white.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8PAL8, 0x0000, 255, white), 0xFFFFFFFFu);
}

TEST(ScaledAlphaBlend, Rules) {
  // The global byte scales the source alpha. For example, 0x80 at 127 gives 64, and alpha 1 at 127
  // or 254 gives 0.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, 127), Grey(127));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0x80FFFFFF, 127), Grey(64));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0x00000000, PXL_A8R8G8B8, 0x01FFFFFF, 127), 0u);
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0x01FFFFFF, 254), 0u);
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0x01FFFFFF, 255), Grey(1));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0x80FFFFFF, 1), Grey(1));
  // Alpha 0x7F at global 1 scales to nothing, so the destination 5 is kept.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 5, PXL_A8R8G8B8, 0x7FFFFFFF, 1), 5u);
  EXPECT_EQ(Comp(PXL_A8R8G8B8, Grey(255), PXL_A8, 200, 127), Grey(154));
  EXPECT_EQ(Comp(PXL_R8G8B8, 0, PXL_R8G8B8, 0xFFFFFF, 63), Grey(63) & 0xFFFFFF);
  const uint32_t white[1] = {0x00FFFFFF};
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8PAL8, 0x0000, 200, white), Grey(200));
  EXPECT_EQ(Comp(PXL_A8, 0, PXL_PAL8, 0, 1, white), 255u);
  const uint32_t entry[1] = {0x11223344};
  // Each entry channel is scaled by 200/255 with truncation: 0x22 to 0x1A, 0x33 to 0x28 and 0x44
  // to 0x35. The top byte ends at 0.
  EXPECT_EQ(Comp(PXL_X8R8G8B8, 0xAA000000, PXL_PAL8, 0, 200, entry), 0x001A2835u);
  const uint32_t f11 = (11u << 10) | (11u << 5) | 11u;
  // A1 white at 100 over black gives 11 in each 5-bit field. With the source alpha bit clear, the
  // destination 0x8000 stays.
  EXPECT_EQ(Comp(PXL_X1R5G5B5, 0x8000, PXL_A1R5G5B5, 0xFFFF, 100), f11);
  EXPECT_EQ(Comp(PXL_X1R5G5B5, 0x8000, PXL_A1R5G5B5, 0x7FFF, 100), 0x8000u);
  // At 126, white over black gives 14/30/14 and black over white gives 16/32/16.
  EXPECT_EQ(Comp(PXL_R5G6B5, 0, PXL_R5G6B5, 0xFFFF, 126), (14u << 11) | (30u << 5) | 14u);
  EXPECT_EQ(Comp(PXL_R5G6B5, 0xFFFF, PXL_R5G6B5, 0, 126), (16u << 11) | (32u << 5) | 16u);
}

TEST(Blit, ModesAndGlobalAlpha) {
  // Composite from a source without alpha: 127 is the half blend, 255 a copy,
  // 191 the scaled blend.
  EXPECT_EQ(One(PXL_X8R8G8B8, 0, PXL_R5G6B5, 0xFFFF, BLIT_COMPOSITE, 0.5f), 0x007F7F7Fu);
  EXPECT_EQ(One(PXL_X8R8G8B8, 0x11000000, PXL_R5G6B5, 0xFFFF, BLIT_COMPOSITE, 1.0f), 0x00FFFFFFu);
  EXPECT_EQ(One(PXL_X8R8G8B8, 0, PXL_R5G6B5, 0xFFFF, BLIT_COMPOSITE, 0.75f), 0x00BFBFBFu);
  EXPECT_EQ(One(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, BLIT_COMPOSITE, 0.5f), Grey(127));
  bool r = false;
  // Global alpha 0 is accepted and leaves the destination unchanged.
  EXPECT_EQ(One(PXL_A8R8G8B8, 7, PXL_A8R8G8B8, 0xFFFFFFFF, BLIT_COMPOSITE, 0.0f, nullptr, &r), 7u);
  EXPECT_TRUE(r);
  // The alpha byte: low 8 bits, truncated, no clamp; NaN and huge values give 0.
  const std::pair<float, int> bytes[] = {{1.0f, 255}, {0.5f, 127}, {0.999f, 254}, {0.0039f, 0},
                                         {1.5f, 126}, {2.0f, 254}, {-1.0f, 1},    {0.0f, 0}};
  for (auto [a, b] : bytes) EXPECT_EQ(AlphaByte(a), b) << a;
  EXPECT_EQ(AlphaByte(std::numeric_limits<float>::quiet_NaN()), 0);
  EXPECT_EQ(AlphaByte(std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(AlphaByte(-std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(AlphaByte(1e30f), 0);
  // AlphaByte keeps the low byte of a*255 truncated. For example, 1.5 gives 382 and low byte 126,
  // 2.0 gives 510 and low byte 254, and -1.0 gives -255 and low byte 1.
  EXPECT_EQ(AlphaByte(8421504.0f), (2147483520 & 255));  // just inside int32
  // A NaN global alpha behaves like 0: the call succeeds and writes nothing.
  EXPECT_EQ(One(PXL_A8R8G8B8, 7, PXL_A8R8G8B8, 0xFFFFFFFF, BLIT_COMPOSITE,
                std::numeric_limits<float>::quiet_NaN(), nullptr, &r),
            7u);
  EXPECT_TRUE(r);
  // Float alphas whose AlphaByte matches an integer level give identical results.
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, 254),
            One(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, BLIT_COMPOSITE, 2.0f));
  EXPECT_EQ(Comp(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, 1),
            One(PXL_A8R8G8B8, 0, PXL_A8R8G8B8, 0xFFFFFFFF, BLIT_COMPOSITE, -1.0f));
}

TEST(Blit, RefusalsAndEmptyRectangles) {
  uint32_t d[4] = {}, s[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  PixelSurface dst(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(d), 2, 2, 8, nullptr);
  PixelSurface src(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(s), 2, 2, 8, nullptr);
  const Rect outside{5, 5, 2, 2};
  // A destination rectangle outside the surface makes an empty blit that succeeds even for mode 7.
  // Without the rectangle, mode 7 is refused.
  EXPECT_TRUE(Blit(dst, src, BlitMode(7), 1, &outside, nullptr, false, false));
  EXPECT_FALSE(Blit(dst, src, BlitMode(7), 1, nullptr, nullptr, false, false));
  PixelSurface none(PXL_A8R8G8B8, nullptr, 2, 2, 8, nullptr);
  // A null pixel pointer is refused on either side, even when the rectangle is empty.
  EXPECT_FALSE(Blit(none, src, BLIT_COPY, 1, &outside, nullptr, false, false));
  EXPECT_FALSE(Blit(dst, none, BLIT_COPY, 1, nullptr, nullptr, false, false));
  PixelSurface pal8(PXL_PAL8, reinterpret_cast<uint8_t*>(d), 2, 2, 8, nullptr);
  // A PAL8 destination from an A8R8G8B8 source is refused.
  EXPECT_FALSE(Blit(pal8, src, BLIT_COPY, 1, nullptr, nullptr, false, false));
  // Unknown formats: the plain same-format copy and composite at 0 succeed.
  PixelSurface u1(PXL_UNKNOWN, reinterpret_cast<uint8_t*>(d), 2, 2, 8, nullptr);
  PixelSurface u2(PXL_UNKNOWN, reinterpret_cast<uint8_t*>(s), 2, 2, 8, nullptr);
  EXPECT_TRUE(Blit(u1, u2, BLIT_COPY, 1, nullptr, nullptr, false, false));
  // A mirrored copy between unknown formats is refused.
  EXPECT_FALSE(Blit(u1, u2, BLIT_COPY, 1, nullptr, nullptr, true, false));
  EXPECT_TRUE(Blit(u1, u2, BLIT_COMPOSITE, 0, nullptr, nullptr, false, false));
  // d[0] is still 0, so none of the accepted calls above wrote into d.
  EXPECT_EQ(d[0], 0u);
  // Width 10 destination, width 4 source: 4 columns.
  uint8_t wide[10] = {}, narrow[4] = {1, 2, 3, 4};
  PixelSurface w(PXL_A8, wide, 10, 1, 10, nullptr), n(PXL_A8, narrow, 4, 1, 4, nullptr);
  // Only the 4 columns shared by both widths are copied, so wide[4] stays 0.
  EXPECT_TRUE(Blit(w, n, BLIT_COPY, 1, nullptr, nullptr, false, false));
  EXPECT_EQ(wide[3], 4);
  EXPECT_EQ(wide[4], 0);
  // Mirrored 4-byte copy reverses whole pixels; both flips on a 3 x 2.
  uint32_t row[3] = {0x01020304, 0x05060708, 0x090A0B0C}, out[3] = {};
  PixelSurface rs(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(row), 3, 1, 12, nullptr);
  PixelSurface ro(PXL_A8R8G8B8, reinterpret_cast<uint8_t*>(out), 3, 1, 12, nullptr);
  EXPECT_TRUE(Blit(ro, rs, BLIT_COPY, 1, nullptr, nullptr, true, false));
  // Mirroring moves whole 4-byte pixels: out[0] and out[2] get row[2] and row[0] with their byte
  // order intact.
  EXPECT_EQ(out[0], row[2]);
  EXPECT_EQ(out[2], row[0]);
  uint8_t six[6] = {0, 1, 2, 3, 4, 5}, got[6] = {};
  PixelSurface s6(PXL_LUM8, six, 3, 2, 3, nullptr), g6(PXL_A8, got, 3, 2, 3, nullptr);
  EXPECT_TRUE(Blit(g6, s6, BLIT_KEYED, 1, nullptr, nullptr, true, true));
  // Both flips rotate the 3x2 grid by half a turn, so got[0] takes six[5] and got[5] takes six[0].
  EXPECT_TRUE(Blit(PixelSurface(PXL_LUM8, got, 3, 2, 3, nullptr), s6, BLIT_COPY, 1, nullptr, nullptr, true, true));
  EXPECT_EQ(got[0], 5);
  EXPECT_EQ(got[5], 0);
}

// Blits of a surface onto itself read every source pixel before it is
// overwritten, in every direction of shift.
TEST(Blit, OntoItself) {
  // The fixed seed makes the randomised buffers the same on every run.
  std::mt19937 rng(5);
  for (int fmt : {int(PXL_A8R8G8B8), int(PXL_R8G8B8), int(PXL_R5G6B5)})
    for (BlitMode mode : {BLIT_COPY, BLIT_KEYED, BLIT_HALF, BLIT_COMPOSITE})
      for (int dx = -2; dx <= 2; ++dx)
        for (int dy = -2; dy <= 2; ++dy)
          for (bool bottomUp : {false, true}) {
            Buffer b(PixelFormat(fmt), 11, 9, 3, bottomUp);
            b.Randomise(rng);
            // snapshot keeps the untouched source for the reference blit into expected, while b
            // reads and writes the same bytes.
            Buffer snapshot = b, expected = b;
            // Offsets of -2 to 2 make the source and destination rectangles overlap in every
            // direction.
            const Rect sr{2, 2, 7, 5}, dr{2 + dx, 2 + dy, 7, 5};
            ASSERT_TRUE(Blit(b.Surface(), b.Surface(), mode, 0.6f, &dr, &sr, false, false));
            ASSERT_TRUE(Blit(expected.Surface(), snapshot.Surface(), mode, 0.6f, &dr, &sr, false, false));
            ASSERT_EQ(b.bytes, expected.bytes) << fmt << " " << mode << " " << dx << " " << dy;
          }
  // Mirrored and converting self-blits are defined and stay inside the rectangle.
  Buffer b(PXL_A8R8G8B8, 8, 8, 0);
  b.Randomise(rng);
  Buffer before = b;
  const Rect r{1, 1, 5, 5}, r2{2, 2, 5, 5};
  // The rectangle r2 covers columns and rows 2 to 6, so every pixel outside them must match
  // before.
  EXPECT_TRUE(Blit(b.Surface(), b.Surface(), BLIT_COMPOSITE, 0.5f, &r2, &r, true, true));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      if (x < 2 || y < 2 || x > 6 || y > 6) {
        ASSERT_EQ(std::memcmp(b.Pixel(x, y), before.Pixel(x, y), 4), 0);
      }
}

TEST(Blit, PalettesShortOrMissing) {
  const uint32_t three[3] = {0xFF112233, 0xFF445566, 0xFF778899};
  uint8_t idx[4] = {0, 2, 3, 255};
  uint32_t out[4] = {9, 9, 9, 9};
  // The palette count is 3, so indices 3 and 255 fall past the end.
  PixelSurface src(PXL_PAL8, idx, 4, 1, 4, three, 3);
  PixelSurface dst(PXL_X8R8G8B8, reinterpret_cast<uint8_t*>(out), 4, 1, 16, nullptr);
  ASSERT_TRUE(Blit(dst, src, BLIT_COPY, 1, nullptr, nullptr, false, false));
  // Entry 0 lands with its 0xFF top byte, and index 2 maps to the last entry.
  EXPECT_EQ(out[0], 0xFF112233u);
  EXPECT_EQ(out[1], 0xFF778899u);
  EXPECT_EQ(out[2], 0u);  // past the end: transparent black
  EXPECT_EQ(out[3], 0u);
  PixelSurface bare(PXL_PAL8, idx, 4, 1, 4, nullptr);
  out[0] = 9;
  // Without a palette, PAL8 into X8R8G8B8 is refused and out[0] keeps 9.
  EXPECT_FALSE(Blit(dst, bare, BLIT_COPY, 1, nullptr, nullptr, false, false));
  EXPECT_EQ(out[0], 9u);
  uint8_t copy[4] = {};
  // A PAL8-to-PAL8 mirrored copy needs no palette, so copy[0] gets idx[3], which is 255.
  EXPECT_TRUE(Blit(PixelSurface(PXL_PAL8, copy, 4, 1, 4, nullptr), bare, BLIT_COPY, 1, nullptr, nullptr, true, false));
  EXPECT_EQ(copy[0], 255);
}

}  // namespace
