// Text layout and rendering: wrapping, placement in a box, the image form
// and the per-character layer form.
#include <random>
#include <set>

#include "drelgraphics/layer_impl.h"
#include "helpers.h"
#include "objects.h"  // the graphics module's component factory

using namespace fonttest;
using drelfont::HorizontalJustification;
using drelfont::VerticalJustification;
using drelgraphics::IImageLayer;
using drelgraphics::IImageLayerSeq;

namespace {

constexpr auto kC = drelfont::HJUSTIFY_CENTER;
constexpr auto kL = drelfont::HJUSTIFY_LEFT;
constexpr auto kR = drelfont::HJUSTIFY_RIGHT;
constexpr auto kVC = drelfont::VJUSTIFY_CENTER;
constexpr auto kT = drelfont::VJUSTIFY_TOP;
constexpr auto kB = drelfont::VJUSTIFY_BOTTOM;
constexpr int32_t kMulti = drelfont::IMGSTR_MULTI_IMAGE;
constexpr int32_t kClip = drelfont::IMGSTR_CLIP;

// a 10, b 11, c 5, d 25, e 4 (the space), f 1; 10 rows high.
TestFont BoxFont() { return MakeFont('a', {10, 11, 5, 25, 4, 1}, 10, 'e'); }

InterfacePtr<IImage> Image(CFont* f, const char* text, int32_t w, int32_t h, int32_t hj, int32_t vj, int32_t flags) {
  return drel::Query<IImage>(
      f->CreateImageString(text, w, h, HorizontalJustification(hj), VerticalJustification(vj), flags));
}

InterfacePtr<IImageLayerSeq> Layers(CFont* f, const char* text, int32_t w, int32_t h, int32_t hj, int32_t vj,
                                    int32_t flags = 0) {
  return drel::Query<IImageLayerSeq>(
      f->CreateImageString(text, w, h, HorizontalJustification(hj), VerticalJustification(vj), flags | kMulti));
}

TEST(RenderImage, UnconstrainedIsOneLineOfItsOwnSize) {
  TestFont f = BoxFont();
  ASSERT_TRUE(f.font);
  const auto expected = Reference(f, 21, 10, Line(f, "ab", 0, 0));
  // The justifications and a box with one side 0 change nothing.
  const int32_t boxes[][2] = {{0, 0}, {100, 0}, {0, 100}};
  for (auto& box : boxes)
    for (int32_t hj : {0, 1, 2, 7})
      for (int32_t vj : {0, 1, 2, -3}) {
        SCOPED_TRACE(testing::Message() << box[0] << "x" << box[1] << " " << hj << "/" << vj);
        EXPECT_TRUE(SameImage(Image(f.font.get(), "ab", box[0], box[1], hj, vj, 0).get(), 21, 10, expected));
      }
  // Without any glyph the image is 0 x 0.
  for (const char* none : {"", "\x01\x7f", "zz"}) {
    auto img = Image(f.font.get(), none, 0, 0, kL, kT, 0);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), 0);
    EXPECT_EQ(img->height(), 0);
  }
  // Spaces advance by the space glyph's width and draw nothing.
  EXPECT_TRUE(SameImage(Image(f.font.get(), " a  b", 0, 0, kL, kT, 0).get(), 33, 10,
                        Reference(f, 33, 10, Line(f, " a  b", 0, 0))));
}

struct BoxCase {
  const char* what;
  const char* text;
  int32_t w, h, hj, vj, flags;
  // Each line's text and pen position; empty: the result is null.
  std::vector<std::tuple<std::string, int32_t, int32_t>> lines;
};

TEST(RenderImage, PlacementInABox) {
  TestFont f = BoxFont();
  const BoxCase cases[] = {
      {"centred, width 50", "dd", 100, 20, kC, kVC, 0, {{"dd", 25, 5}}},
      {"centred, width 51 (51 / 2 truncates)", "ddf", 100, 20, kC, kVC, 0, {{"ddf", 25, 5}}},
      {"left top", "dd", 100, 20, kL, kT, 0, {{"dd", 0, 0}}},
      {"right bottom", "ab", 100, 20, kR, kB, 0, {{"ab", 79, 10}}},
      {"unknown justifications", "dd", 100, 20, 7, 9, 0, {{"dd", 0, 0}}},
      {"two lines centred", "dd dd", 60, 30, kC, kVC, 0, {{"dd", 5, 5}, {"dd", 5, 15}}},
      {"two lines right bottom", "dd a", 60, 30, kR, kB, 0, {{"dd", 10, 10}, {"a", 50, 20}}},
      {"a second word that does not fit", "dd a", 50, 20, kL, kT, 0, {{"dd", 0, 0}, {"a", 0, 10}}},
      {"inner spaces kept", "a  b", 100, 10, kL, kT, 0, {{"a  b", 0, 0}}},
      {"first word wider than the box", "dd a", 40, 20, kL, kT, 0, {}},
      // With clipping the lines are "", "dd", "a": the empty line takes no
      // height and no line break, so "dd" starts at the first line's x.
      {"first word wider, clipped", "dd a", 40, 20, kC, kT, kClip, {{"dd", 20, 0}, {"a", 15, 10}}},
      {"too high", "a a a", 10, 20, kL, kT, 0, {}},
      {"too high, clipped", "a a a", 10, 20, kL, kT, kClip, {{"a", 0, 0}, {"a", 0, 10}, {"a", 0, 20}}},
      {"too high, centred and clipped", "a a a", 10, 20, kL, kVC, kClip, {{"a", 0, -5}, {"a", 0, 5}, {"a", 0, 15}}},
      {"negative box", "a", -5, 10, kL, kT, 0, {}},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = Image(f.font.get(), c.text, c.w, c.h, c.hj, c.vj, c.flags);
    if (c.lines.empty()) {
      EXPECT_FALSE(img);
      continue;
    }
    std::vector<Placed> placed;
    for (auto& [text, x, y] : c.lines) {
      auto more = Line(f, text, x, y);
      placed.insert(placed.end(), more.begin(), more.end());
    }
    EXPECT_TRUE(SameImage(img.get(), c.w, c.h, Reference(f, c.w, c.h, placed)));
  }
}

// The wrap as written out word by word: every candidate line measured whole.
std::vector<std::string> PlainWrap(CFont* f, const std::string& text, int32_t width, int32_t height, bool& ok) {
  std::vector<std::string> words, lines;
  size_t pos = 0;
  for (;;) {
    const size_t end = text.find(' ', pos);
    words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  ok = true;
  std::string line;
  for (const std::string& w : words) {
    if (uint32_t(f->GetStringRect(w.c_str())->width) > uint32_t(width)) ok = false;
    const std::string cand = line.empty() ? w : line + " " + w;
    if (f->GetStringRect(cand.c_str())->width > width) {
      lines.push_back(line);
      line = w;
    } else {
      line = cand;
    }
  }
  lines.push_back(line);
  uint64_t total = 0;
  for (const std::string& l : lines) total += uint32_t(f->GetStringRect(l.c_str())->height);
  if (total > uint32_t(height)) ok = false;
  return lines;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

TEST(Wrap, PropertiesOverRandomTexts) {
  TestFont f = MakeFont(0x20, {4, 3, 7, 5, 9, 2, 6, 8, 3, 5, 4, 7, 6}, 9, ' ');  // ' ' to ','
  std::set<uint32_t> glyphPixels(f.strip.pixels.begin(), f.strip.pixels.end());
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int words = int(rng() % 12);
    if (rng() % 4 == 0) text += "  ";
    for (int i = 0; i < words; ++i) {
      const int len = 1 + int(rng() % 6);
      for (int k = 0; k < len; ++k) text += char(0x21 + rng() % 13);
      if (rng() % 5 == 0) text += char(0x80 + rng() % 128);  // no glyph
      text += std::string(1 + (rng() % 7 == 0 ? rng() % 3 : 0), ' ');
    }
    if (rng() % 3 == 0 && !text.empty()) text.pop_back();
    const int32_t width = int32_t(rng() % 120) - 5, height = int32_t(rng() % 60);
    SCOPED_TRACE(testing::Message() << "text '" << text << "' box " << width << "x" << height);

    std::vector<drelfont::Line> lines;
    const bool ok = f.font->WrapText(text, width, height, lines);
    bool plainOk = false;
    const std::vector<std::string> plain = PlainWrap(f.font.get(), text, width, height, plainOk);
    ASSERT_GE(lines.size(), 1u);
    ASSERT_EQ(lines.size(), plain.size());
    EXPECT_EQ(ok, plainOk);
    std::vector<std::string> inLines;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(std::string(lines[i].text), plain[i]);
      const Rect* r = f.font->GetStringRect(plain[i].c_str());
      EXPECT_EQ(lines[i].width, r->width);
      EXPECT_EQ(lines[i].height, r->height);
      if (ok && width >= 0) {  // a negative width compares as unsigned
        EXPECT_LE(lines[i].width, width);
      }
      for (auto& w : Words(lines[i].text)) inLines.push_back(w);
    }
    EXPECT_EQ(inLines, Words(text));  // the words, in order

    // Drawn clipped into the box: every pixel is 0 or a glyph pixel.
    if (width > 0 && height > 0) {
      auto img = Image(f.font.get(), text.c_str(), width, height, int32_t(rng() % 3), int32_t(rng() % 3), kClip);
      ASSERT_TRUE(img);
      for (uint32_t px : drelsupport::ImagePixels(img.get()))
        if (px != 0) {
          ASSERT_TRUE(glyphPixels.count(px)) << std::hex << px;
        }
    }
  }
}

TEST(RenderLayers, OneLayerPerCharacterAtThePenAfterIt) {
  TestFont f = BoxFont();
  auto seq = Layers(f.font.get(), "ab", 0, 0, kL, kT);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->Size(), 2u);
  struct Want {
    const char* name;
    char ch;
    float x, y;
    int32_t w;
  } want[] = {{"A", 'a', 10, 0, 10}, {"B", 'b', 21, 0, 11}};
  for (uint32_t i = 0; i < 2; ++i) {
    InterfacePtr<IImageLayer> layer = seq->GetItem(int32_t(i));
    EXPECT_STREQ(layer->name(), want[i].name);
    EXPECT_EQ(layer->pos()->x, want[i].x);
    EXPECT_EQ(layer->pos()->y, want[i].y);
    auto img = drel::Query<IImage>(layer->image());
    EXPECT_TRUE(SameImage(img.get(), want[i].w, 10,
                          Reference(f, want[i].w, 10, Line(f, std::string(1, want[i].ch), 0, 0))));
  }

  // Wrapped: the second line's layers come from its characters only, one
  // line lower; a space is a transparent layer of the space's width.
  seq = Layers(f.font.get(), "dd a", 50, 20, kL, kT);
  ASSERT_EQ(seq->Size(), 3u);
  EXPECT_STREQ(seq->GetItem(2)->name(), "A");
  EXPECT_EQ(seq->GetItem(2)->pos()->x, 10.0f);
  EXPECT_EQ(seq->GetItem(2)->pos()->y, 10.0f);
  seq = Layers(f.font.get(), "a b", 0, 0, kL, kT);
  ASSERT_EQ(seq->Size(), 3u);
  auto space = drel::Query<IImage>(seq->GetItem(1)->image());
  EXPECT_STREQ(seq->GetItem(1)->name(), " ");
  EXPECT_TRUE(SameImage(space.get(), 4, 10, std::vector<uint32_t>(40, 0)));

  // Unconstrained lines are placed against a box width of 0.
  seq = Layers(f.font.get(), "ab", 0, 0, kR, kT);
  EXPECT_EQ(seq->GetItem(0)->pos()->x, -11.0f);
  EXPECT_FALSE(Layers(f.font.get(), "dd a", 40, 20, kL, kT));  // does not fit
  EXPECT_EQ(Layers(f.font.get(), "dd a", 40, 20, kL, kT, kClip)->Size(), 3u);
  EXPECT_EQ(Layers(f.font.get(), "\x01", 0, 0, kL, kT)->Size(), 0u);
}

TEST(RenderLayers, PenWrapsAs32BitValues) {
  // A box width of -1 centres the first line at 0x7FFFFFFF; the pen then
  // runs past the int32 range and wraps to negative values.
  TestFont f = BoxFont();
  auto seq = Layers(f.font.get(), "ab", -1, 1000, kC, kT);
  ASSERT_TRUE(seq);
  ASSERT_EQ(seq->Size(), 2u);
  EXPECT_EQ(seq->GetItem(0)->pos()->x, float(int32_t(0x7FFFFFFFu + 10u)));
  EXPECT_EQ(seq->GetItem(1)->pos()->x, float(int32_t(0x7FFFFFFFu + 21u)));
  EXPECT_LT(seq->GetItem(1)->pos()->x, 0.0f);
  // In the image form a huge box is refused by the image size.
  EXPECT_FALSE(Image(f.font.get(), "ab", 1, INT32_MAX, kC, kT, kClip));
  EXPECT_FALSE(Image(f.font.get(), "ab", INT32_MIN, 10, kR, kT, kClip));
}

TEST(CreateImageString, NewObjectsAndFailures) {
  TestFont f = BoxFont();
  auto a = f.font->CreateImageString("ab", 0, 0, kL, kT, 0);
  auto b = f.font->CreateImageString("ab", 0, 0, kL, kT, 0);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->GetIdentity(), b->GetIdentity());
  EXPECT_TRUE(drel::Query<IImage>(a));
  EXPECT_TRUE(drel::Query<IImageLayerSeq>(f.font->CreateImageString("ab", 0, 0, kL, kT, kMulti)));

  // A font without image draws nothing.
  auto blank = drel::DrelObject<CFont>::Create();
  EXPECT_FALSE(blank->CreateImageString("ab", 0, 0, kL, kT, 0));
  EXPECT_FALSE(blank->CreateImageString("ab", 0, 0, kL, kT, kMulti));

  // Nor does a font made while the graphics module is missing.
  auto img = drelsupport::StripImage(Graphics().get(), f.strip);
  DrelUnregisterModule("drelgraphics");
  auto orphan = drel::DrelObject<CFont>::Create();
  DrelRegisterModule("drelgraphics", &drelgraphics::CreateComponent, nullptr);
  ASSERT_TRUE(orphan->InitFromImage(img.get(), "orphan", &f.ascii));
  EXPECT_FALSE(orphan->CreateImageString("ab", 0, 0, kL, kT, 0));
  EXPECT_FALSE(orphan->CreateImageString("ab", 0, 0, kL, kT, kMulti));
}

}  // namespace
