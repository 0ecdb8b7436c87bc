// Fonts: the glyph scan of a font image, the baseline and the measuring of
// characters and texts.
#include "helpers.h"

using namespace fonttest;
using drelsupport::MakeStrip;
using drelsupport::StripImage;

namespace {

struct ScanCase {
  const char* what;
  GlyphStrip strip;
  AsciiData ascii;
  bool ok;
  std::vector<std::pair<int32_t, int32_t>> glyphs;  // x and width of each
  int32_t baseline;
};

GlyphStrip WithColumn(GlyphStrip s, int32_t x, uint32_t pixel) {
  for (int32_t y = 0; y < s.height; ++y) s.At(x, y) = 0;
  s.At(x, s.height / 2) = pixel;
  return s;
}

GlyphStrip Strip(std::vector<GlyphSpec> specs, int32_t h, int32_t lead, int32_t gap, bool closeLast = true) {
  return MakeStrip(specs, h, lead, gap, closeLast);
}

TEST(FontScan, Table) {
  Install();
  auto gs = Graphics();
  // "a", "b", "c": two leading transparent columns and two after every
  // glyph (leading and repeated empty columns add nothing).
  const GlyphStrip abc = Strip({{3, 9}, {2, 4}, {4, 6}}, 12, 2, 2);
  const std::vector<std::pair<int32_t, int32_t>> abcGlyphs = {{2, 3}, {7, 2}, {11, 4}};

  // Colour with alpha 0 is empty; a single pixel with alpha 1 is a glyph
  // column (here a one-column glyph between two glyphs).
  GlyphStrip faint = WithColumn(Strip({{2, 3}, {1, 3}, {2, 3}}, 6, 0, 1), 3, 0x01000000);
  GlyphStrip ghost = WithColumn(Strip({{2, 3}, {1, 3}, {2, 3}}, 6, 0, 1), 3, 0x00FFFFFF);

  const ScanCase cases[] = {
      {"three glyphs", abc, {0x61, 0x64, 0x61, 0x61}, true, abcGlyphs, 8},
      {"baseline of the third glyph", abc, {0x61, 0x64, 0x61, 0x63}, true, abcGlyphs, 5},
      {"count must be max - min", abc, {0x61, 0x65, 0x61, 0x61}, false, {}, -1},
      {"max below min", abc, {0x64, 0x61, 0x61, 0x61}, false, {}, -1},
      {"last glyph touching the edge is dropped", Strip({{3, 9}, {2, 4}, {4, 6}}, 12, 2, 2, false),
       {0x61, 0x63, 0x61, 0x61}, true, {{2, 3}, {7, 2}}, 8},
      {"...so three characters do not scan", Strip({{3, 9}, {2, 4}, {4, 6}}, 12, 2, 2, false),
       {0x61, 0x64, 0x61, 0x61}, false, {}, -1},
      {"alpha 1 counts", faint, {0, 3, 0, 0}, true, {{0, 2}, {3, 1}, {5, 2}}, 2},
      {"colour with alpha 0 is empty", ghost, {0, 2, 0, 0}, true, {{0, 2}, {5, 2}}, 2},
      {"height 0 holds no glyphs", Strip({{3, 0}}, 0, 1, 1), {7, 7, 7, 7}, true, {}, -1},
      {"baseline character below the range", abc, {0x61, 0x64, 0x61, 0x20}, true, abcGlyphs, -1},
      {"baseline character past the range", abc, {0x61, 0x64, 0x61, 0x64}, true, abcGlyphs, -1},
      {"baseline character far past the range", abc, {0x61, 0x64, 0x61, 0xFF}, true, abcGlyphs, -1},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = StripImage(gs.get(), c.strip);
    ASSERT_TRUE(img);
    auto font = drel::DrelObject<CFont>::Create();
    ASSERT_EQ(font->InitFromImage(img.get(), "Font", &c.ascii), c.ok);
    if (!c.ok) continue;
    EXPECT_STREQ(font->id(), "Font");
    EXPECT_EQ(font->baselineY(), c.baseline);
    EXPECT_EQ(std::memcmp(font->asciiData(), &c.ascii, 4), 0);
    for (size_t i = 0; i < c.glyphs.size(); ++i) {
      const Rect* r = font->GetCharRect(uint8_t(c.ascii.minChar + i));
      ASSERT_TRUE(r);
      // Every glyph spans the whole image height.
      EXPECT_EQ((std::vector<int32_t>{r->x, r->y, r->width, r->height}),
                (std::vector<int32_t>{c.glyphs[i].first, 0, c.glyphs[i].second, c.strip.height}));
    }
    EXPECT_FALSE(font->GetCharRect(uint8_t(c.ascii.minChar + c.glyphs.size())));
  }
}

TEST(FontScan, RefusesOtherFormatsAndNullArguments) {
  auto gs = Graphics();
  const AsciiData ad{0, 1, 0, 0};
  auto rgb = gs->CreateImage(4, 4, drelgraphics::PXL_X8R8G8B8);
  auto font = drel::DrelObject<CFont>::Create();
  EXPECT_FALSE(font->InitFromImage(rgb.get(), "x", &ad));
  EXPECT_FALSE(font->InitFromImage(nullptr, "x", &ad));
  auto good = StripImage(gs.get(), MakeStrip({{2, 1}}, 3));
  EXPECT_FALSE(font->InitFromImage(good.get(), "x", nullptr));
  // A font that never scanned answers null.
  EXPECT_FALSE(font->GetCharRect('a'));
  EXPECT_FALSE(font->GetStringRect("a"));
  EXPECT_EQ(font->baselineY(), -1);
  EXPECT_TRUE(font->InitFromImage(good.get(), nullptr, &ad));
  EXPECT_STREQ(font->id(), "");
}

// An image implemented elsewhere may claim more pixels than its bytes hold:
// the scan refuses it instead of reading past them.
TEST(FontScan, ImageClaimingMoreThanItsBytes) {
  Install();
  auto img = drel::DrelObject<FakeImage>::Create(64, 64, 256);
  img->bytes = drel::NewSeq<drel::IByteSeq>();
  img->bytes->Resize(64 * 63 * 4);  // one row short
  const AsciiData ad{0, 0, 0, 0};
  auto font = drel::DrelObject<CFont>::Create();
  EXPECT_FALSE(font->InitFromImage(img.get(), "x", &ad));
  img->s = 200;  // stride below the row length
  img->bytes->Resize(200 * 64);
  EXPECT_FALSE(font->InitFromImage(img.get(), "x", &ad));
  img->s = 256;
  img->bytes->Resize(256 * 64);
  EXPECT_TRUE(font->InitFromImage(img.get(), "x", &ad));  // all transparent: no glyphs
}

TEST(FontMeasure, CharRects) {
  // 0x61 to 0x63 with the space standing in for 'b'; and a font of codes
  // 0xF0 to 0xF3 (bytes above 127 are looked up like any other).
  TestFont f = MakeFont(0x61, {3, 5, 4}, 8, 'b');
  ASSERT_TRUE(f.font);
  EXPECT_EQ(f.font->GetCharRect(' '), f.font->GetCharRect('b'));
  EXPECT_EQ(f.font->GetCharRect('c')->x, f.Glyph('c').x);
  EXPECT_FALSE(f.font->GetCharRect('d'));
  EXPECT_FALSE(f.font->GetCharRect('a' - 1));

  TestFont high = MakeFont(0xF0, {2, 2, 6}, 5, 0x20);
  ASSERT_TRUE(high.font);
  EXPECT_EQ(high.font->GetCharRect(0xF2)->width, 6);
  EXPECT_FALSE(high.font->GetCharRect(0xF3));
  EXPECT_FALSE(high.font->GetCharRect(' '));  // spaceChar 0x20 has no glyph
  EXPECT_EQ(high.font->GetStringRect("\xF0\xF2 \xF2")->width, 14);
}

TEST(FontMeasure, StringRects) {
  TestFont f = MakeFont(0x61, {3, 5, 4}, 8, 'b');
  struct Case {
    const char* text;
    Rect r;
  } cases[] = {
      {"", {0, 0, 0, 0}},  {"xyz!", {0, 0, 0, 0}}, {"ab", {0, 0, 8, 8}},
      {"a b", {0, 0, 13, 8}}, {"a\nb", {0, 0, 8, 8}},  // no character breaks a line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Rect* r = f.font->GetStringRect(c.text);
    ASSERT_TRUE(r);
    EXPECT_EQ((std::vector<int32_t>{r->x, r->y, r->width, r->height}),
              (std::vector<int32_t>{c.r.x, c.r.y, c.r.width, c.r.height}));
  }
  // One scratch rectangle, overwritten by each call.
  EXPECT_EQ(f.font->GetStringRect("a"), f.font->GetStringRect("abc"));
}

}  // namespace
