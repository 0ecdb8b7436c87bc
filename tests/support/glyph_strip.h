// Font images made by the tests: glyphs side by side in one row of an
// A8R8G8B8 image, each followed by transparent columns. Glyph pixels have
// varied colours and alphas (1 to 255), and some transparent pixels inside a
// glyph keep colour bits, so a drawing that copies them shows up.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "drel/object.h"
#include "drelgraphics/graphics.h"
#include "drelgraphics/image.h"

namespace drelsupport {

struct GlyphSpec {
  int32_t width;
  int32_t bottom;  // row of the glyph's lowest opaque pixel
};

struct GlyphStrip {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint32_t> pixels;            // packed 0xAARRGGBB, row by row
  std::vector<drelgraphics::Rect> glyphs;  // {x, 0, width, height}

  uint32_t At(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  uint32_t& At(int32_t x, int32_t y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

// `lead` transparent columns, then every glyph followed by `gap`
// transparent columns; with closeLast false the last glyph touches the
// right edge.
inline GlyphStrip MakeStrip(const std::vector<GlyphSpec>& specs, int32_t height, int32_t lead = 0,
                            int32_t gap = 1, bool closeLast = true) {
  GlyphStrip s;
  s.height = height;
  s.width = lead;
  for (size_t i = 0; i < specs.size(); ++i)
    s.width += specs[i].width + ((i + 1 < specs.size() || closeLast) ? gap : 0);
  s.pixels.assign(size_t(s.width) * size_t(height), 0);
  int32_t x = lead;
  for (size_t g = 0; g < specs.size(); ++g) {
    const int32_t bottom = specs[g].bottom < height ? specs[g].bottom : height - 1;
    for (int32_t c = 0; c < specs[g].width; ++c) {
      for (int32_t y = 0; y <= bottom; ++y) {
        const uint32_t h = uint32_t(g * 2654435761u) ^ uint32_t(c * 40503u) ^ uint32_t(y * 9176u + 7);
        const uint32_t colour = (h * 2246822519u) & 0x00FFFFFFu;
        uint32_t alpha = 1 + (h >> 7) % 255;
        if (y == bottom) alpha = 0xFF;
        else if ((uint32_t(c) + uint32_t(y) + uint32_t(g)) % 4 == 0) alpha = 0;
        s.At(x + c, y) = (alpha << 24) | colour;
      }
    }
    s.glyphs.push_back({x, 0, specs[g].width, height});
    x += specs[g].width + gap;
  }
  return s;
}

// The strip as a new image of the graphics system.
inline drel::InterfacePtr<drelgraphics::IImage> StripImage(drelgraphics::IGraphicsSystem* gs, const GlyphStrip& s) {
  drel::InterfacePtr<drelgraphics::IImage> img = gs->CreateImage(s.width, s.height, drelgraphics::PXL_A8R8G8B8);
  if (!img) return {};
  drel::InterfacePtr<drel::IByteSeq> bytes = img->imgData();
  uint8_t* p = bytes->Lock();
  for (int32_t y = 0; y < s.height; ++y)
    std::memcpy(p + size_t(y) * size_t(img->stride()), s.pixels.data() + size_t(y) * size_t(s.width),
                size_t(s.width) * 4);
  bytes->Unlock();
  return img;
}

// The packed pixels of an A8R8G8B8 image, row by row without padding.
inline std::vector<uint32_t> ImagePixels(drelgraphics::IImage* img) {
  std::vector<uint32_t> out(size_t(img->width()) * size_t(img->height()));
  drel::InterfacePtr<drel::IByteSeq> bytes = img->imgData();
  const uint8_t* p = bytes ? bytes->Lock() : nullptr;
  for (int32_t y = 0; p && y < img->height(); ++y)
    std::memcpy(out.data() + size_t(y) * size_t(img->width()), p + size_t(y) * size_t(img->stride()),
                size_t(img->width()) * 4);
  if (bytes) bytes->Unlock();
  return out;
}

}  // namespace drelsupport
