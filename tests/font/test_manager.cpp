// The font manager, the module's component factory, and a font of the
// manager measured by an image string and drawn.
#include "helpers.h"

using namespace fonttest;
using drelfont::CFontManager;
using drelfont::IFontManager;

namespace {

// Builds a strip image of the given number of equal glyphs and the given height through the test
// helpers.
InterfacePtr<IImage> StripOf(int32_t glyphs, int32_t height = 8) {
  std::vector<GlyphSpec> specs(size_t(glyphs), GlyphSpec{3, 2});
  return drelsupport::StripImage(Graphics().get(), drelsupport::MakeStrip(specs, height));
}

TEST(FontManager, NamesIgnoreCaseAndTheFirstFontWins) {
  auto m = drel::DrelObject<CFontManager>::Create();
  EXPECT_FALSE(m->GetFont("arial_10"));
  // Data matching a strip of three glyphs, reused below against strips of other glyph counts.
  const AsciiData three{0x61, 0x64, 0x20, 0x61};
  auto first = m->CreateFontFromImage(StripOf(3).get(), "Arial_10", &three);
  ASSERT_TRUE(first);
  EXPECT_EQ(m->GetFont("ARIAL_10"), first);
  EXPECT_EQ(m->GetFont("arial_10"), first);
  EXPECT_FALSE(m->GetFont("arial_1"));
  EXPECT_FALSE(m->GetFont("\xC1rial_10"));  // only ASCII letters fold
  // Another image under the same name returns the first font, unchanged.
  const AsciiData five{0x61, 0x66, 0x20, 0x61};
  EXPECT_EQ(m->CreateFontFromImage(StripOf(5, 4).get(), "aRIAL_10", &five), first);
  // The first font keeps its own data, so the second call neither replaced nor re-initialised it.
  EXPECT_EQ(first->asciiData()->maxChar, 0x64);

  // A failed creation leaves the list as it was.
  EXPECT_FALSE(m->CreateFontFromImage(StripOf(4).get(), "other", &three));
  EXPECT_FALSE(m->GetFont("other"));
  auto other = m->CreateFontFromImage(StripOf(3).get(), "other", &three);
  ASSERT_TRUE(other);
  EXPECT_NE(other, first);

  // Every empty name makes a new font; the empty name finds the first.
  auto e1 = m->CreateFontFromImage(StripOf(3).get(), "", &three);
  auto e2 = m->CreateFontFromImage(StripOf(3).get(), nullptr, &three);
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(e1, e2);
  EXPECT_EQ(m->GetFont(""), e1);
  // A null image fails.
  EXPECT_FALSE(m->CreateFontFromImage(nullptr, "none", &three));

  // Each call makes a distinct string, which starts with empty text.
  auto s1 = m->CreateImageString();
  auto s2 = m->CreateImageString();
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(s1->GetIdentity(), s2->GetIdentity());
  EXPECT_STREQ(s1->text(), "");
}

TEST(FontManager, ComponentFactory) {
  Install();
  // Names are matched exactly and with case; near misses and the empty name give null.
  for (const char* bad : {"FontManagerX", "Fontmanager", "FontManage", ""})
    EXPECT_FALSE(drelfont::CreateComponent(bad, &IFontManager::kIid)) << bad;
  // The right name with an interface the manager does not answer also gives null.
  EXPECT_FALSE(drelfont::CreateComponent("FontManager", &drelfont::IFont::kIid));
  auto a = drel::CreateInstance<IFontManager>("drelfont.FontManager");
  auto b = drel::CreateInstance<IFontManager>("drelfont.FontManager");
  ASSERT_TRUE(a && b);
  // Every CreateInstance yields the same manager object, whichever interface is asked for.
  EXPECT_EQ(a->GetIdentity(), b->GetIdentity());
  auto obj = drel::CreateInstance<drel::IObject>("drelfont.FontManager");
  EXPECT_EQ(obj->GetIdentity(), a->GetIdentity());
}

TEST(FontManager, ImageStringDrawsAFontOfTheManager) {
  Install();
  auto m = drel::CreateInstance<IFontManager>("drelfont.FontManager");
  ASSERT_TRUE(m);
  // Glyph widths 3, 5, 4 from 'a', 8 rows high, with 'c' as the space glyph.
  TestFont shape = MakeFont('a', {3, 5, 4}, 8, 'c');
  auto img = drelsupport::StripImage(Graphics().get(), shape.strip);
  auto font = m->CreateFontFromImage(img.get(), "strings", &shape.ascii);
  ASSERT_TRUE(font);
  auto s = m->CreateImageString();
  s->font(font.get());
  s->hJustify(drelfont::HJUSTIFY_LEFT);
  s->vJustify(drelfont::VJUSTIFY_TOP);
  ASSERT_TRUE(s->SetText("ab a"));
  // "ab a" measures a 3 + b 5 + space (c's glyph) 4 + a 3 = 15.
  EXPECT_EQ(s->width(), 3 + 5 + 4 + 3);
  EXPECT_EQ(s->height(), 8);

  // Draws the same text straight through the font, as the image string did.
  auto drawn = drel::Query<IImage>(font->CreateImageString("ab a", 0, 0, drelfont::HJUSTIFY_LEFT,
                                                           drelfont::VJUSTIFY_TOP, 0));
  // A separate font built from the same image provides the reference pixels to compare against.
  shape.font = drel::DrelObject<CFont>::Create();
  ASSERT_TRUE(shape.font->InitFromImage(img.get(), "copy", &shape.ascii));
  EXPECT_TRUE(SameImage(drawn.get(), 15, 8, Reference(shape, 15, 8, Line(shape, "ab a", 0, 0))));
}

}  // namespace
