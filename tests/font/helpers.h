// The font tests' fixtures: the graphics module over a fake resource
// manager, fonts scanned from generated strips, and a reference drawing of
// glyphs at given pen positions to compare rendered images with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drel/core.h"
#include "fake_res.h"
#include "fontimpl.h"
#include "glyph_strip.h"

namespace fonttest {

using drel::InterfacePtr;
using drelfont::AsciiData;
using drelfont::CFont;
using drelgraphics::IGraphicsSystem;
using drelgraphics::IImage;
using drelgraphics::Rect;
using drelsupport::GlyphSpec;
using drelsupport::GlyphStrip;

// Registers the fake resource module, the graphics module and the font
// module with the core. The exit hooks (which release the font manager and
// its fonts) run before the fake resource manager goes away.
inline void Install() {
  static const bool hooked = [] {
    gfxtest::Res();
    return std::atexit([] { DrelRunExitHooks(); }) == 0;
  }();
  (void)hooked;
  gfxtest::Install();
  if (!DrelIsModuleRegistered("drelfont")) DrelRegisterModule("drelfont", &drelfont::CreateComponent, nullptr);
}

inline InterfacePtr<IGraphicsSystem> Graphics() {
  Install();
  return drel::CreateInstance<IGraphicsSystem>("drelgraphics.GraphicsSystem");
}

// An image implemented outside the graphics module: it reports whatever
// size and stride it is given, over bytes of any length (none by default).
class FakeImage : public IImage {
 public:
  using Interfaces = drel::Interfaces<IImage, drelgraphics::IImageBase>;
  FakeImage(int32_t width, int32_t height, int32_t stride = 0) : w(width), h(height), s(stride) {}
  InterfacePtr<drel::IByteSeq> bytes;
  int32_t w, h, s;
  const char* locator() override { return ""; }
  int32_t size() override { return 0; }
  void priority(drelres::ResourcePriority) override {}
  drelres::ResourcePriority priority() override { return drelres::PRIORITY_DEFAULT; }
  InterfacePtr<drelres::IResource> Clone(drelres::CloneType) override { return {}; }
  drelgraphics::PixelFormat pixelFmt() override { return drelgraphics::PXL_A8R8G8B8; }
  int32_t width() override { return w; }
  int32_t height() override { return h; }
  InterfacePtr<drel::IByteSeq> imgData() override { return bytes; }
  void palette(drelgraphics::IPalette*) override {}
  InterfacePtr<drelgraphics::IPalette> palette() override { return {}; }
  int32_t stride() override { return s; }
  void alphaMask(drelgraphics::IImageBase*) override {}
  InterfacePtr<drelgraphics::IImageBase> alphaMask() override { return {}; }
  void Fill(const drelgraphics::Color*, const Rect*) override {}
  void Copy(IImage*, const Rect*, const Rect*) override {}
  void Composite(drelgraphics::IImageBase*, float, const Rect*, const Rect*) override {}
  void DrawLine(const drelgraphics::ScreenPoint*, const drelgraphics::ScreenPoint*,
                const drelgraphics::Color*) override {}
  InterfacePtr<IImage> GenerateAlphaMask() override { return {}; }
  InterfacePtr<drelgraphics::ICompressedImage> Compress(drelgraphics::CompressionType) override { return {}; }
};

// A scanned font and the strip it was cut from.
struct TestFont {
  GlyphStrip strip;
  AsciiData ascii{};
  InterfacePtr<CFont> font;

  const Rect& Glyph(uint8_t c) const { return strip.glyphs[size_t(c - ascii.minChar)]; }
  int32_t Width(const std::string& text) const {
    int32_t w = 0;
    for (char ch : text) {
      const Rect* r = font->GetCharRect(uint8_t(ch));
      if (r) w += r->width;
    }
    return w;
  }
};

// A font of glyphs for the characters first .. first + widths.size() - 1,
// every glyph `height` rows high.
inline TestFont MakeFont(uint8_t first, const std::vector<int32_t>& widths, int32_t height, uint8_t spaceChar,
                         uint8_t baselineChar = 0) {
  TestFont t;
  std::vector<GlyphSpec> specs;
  for (size_t i = 0; i < widths.size(); ++i) specs.push_back({widths[i], int32_t(i % size_t(height))});
  t.strip = drelsupport::MakeStrip(specs, height, 2, 1);
  t.ascii = AsciiData{first, uint8_t(first + widths.size()), spaceChar, baselineChar ? baselineChar : first};
  auto img = drelsupport::StripImage(Graphics().get(), t.strip);
  t.font = drel::DrelObject<CFont>::Create();
  if (!t.font->InitFromImage(img.get(), "test", &t.ascii)) t.font = nullptr;
  return t;
}

// One glyph drawn at a pen position.
struct Placed {
  uint8_t ch;
  int32_t x, y;
};

// The image a keyed drawing of the placements (in order) gives on a
// transparent black w x h image: glyph pixels whose alpha is not 0 are
// copied, everything else stays 0.
inline std::vector<uint32_t> Reference(const TestFont& f, int32_t w, int32_t h, const std::vector<Placed>& placed) {
  std::vector<uint32_t> out(size_t(w) * size_t(h), 0);
  for (const Placed& p : placed) {
    const Rect& g = f.Glyph(p.ch);
    for (int32_t y = 0; y < g.height; ++y)
      for (int32_t x = 0; x < g.width; ++x) {
        const int64_t dx = int64_t(p.x) + x, dy = int64_t(p.y) + y;
        if (dx < 0 || dy < 0 || dx >= w || dy >= h) continue;
        const uint32_t v = f.strip.At(g.x + x, y);
        if (v >> 24) out[size_t(dy) * size_t(w) + size_t(dx)] = v;
      }
  }
  return out;
}

// Placements of a text on one line from (x, y), spaces advancing only.
inline std::vector<Placed> Line(const TestFont& f, const std::string& text, int32_t x, int32_t y) {
  std::vector<Placed> out;
  for (char ch : text) {
    const Rect* r = f.font->GetCharRect(uint8_t(ch));
    if (!r) continue;
    if (ch != ' ') out.push_back({uint8_t(ch), x, y});
    x += r->width;
  }
  return out;
}

inline ::testing::AssertionResult SameImage(IImage* img, int32_t w, int32_t h, const std::vector<uint32_t>& expected) {
  if (!img) return ::testing::AssertionFailure() << "no image";
  if (img->width() != w || img->height() != h)
    return ::testing::AssertionFailure() << "size " << img->width() << "x" << img->height() << ", expected " << w
                                         << "x" << h;
  const std::vector<uint32_t> got = drelsupport::ImagePixels(img);
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != expected[i])
      return ::testing::AssertionFailure() << "pixel (" << i % size_t(w) << ", " << i / size_t(w) << ") is " << std::hex
                                           << got[i] << ", expected " << expected[i];
  return ::testing::AssertionSuccess();
}

}  // namespace fonttest
